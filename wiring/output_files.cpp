/*
 * Checks and prepares the files a run will write, and refuses the whole set if one cannot be used.
 * open() compares the paths, opens each file without emptying it, compares the files' identities,
 * and only then truncates. Until that last stage a refusal can still undo what was done.
 * Descriptors of FIFOs move to held_ and are closed by the destructor; the others are closed
 * before open() returns.
 */
#include "wiring/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bench/vcd_writer.h"

namespace qs4 {

namespace {

// Words the clash of two outputs. If either has `beside` set, the message explains the save file,
// since the user never named that path; `named` is then the output the user did name.
std::string one_file(const OutputFile& a, const OutputFile& b) {
    if (!a.beside.empty() || !b.beside.empty()) {
        const OutputFile& named = a.beside.empty() ? a : b;
        const OutputFile& save = a.beside.empty() ? b : a;
        return named.option + " " + named.path + " is the GTKWave save file of " + save.option + " " + save.beside +
               "; each needs its own";
    }
    if (a.option == b.option)  // each board's --board-screen
        return a.option + " names one file (" + b.path + ") for two boards; each needs its own";
    return a.option + " and " + b.option + " name one file (" + b.path + "); each needs its own";
}

}  // namespace

std::vector<OutputFile> bench_outputs(const bench::BenchConfig& config) {
    std::vector<OutputFile> out = {{"--trace", config.trace_path, {}},
                                   {"--vcd", config.vcd_path, {}},
                                   {"--vcd", bench::gtkwave_save_path(config.vcd_path), config.vcd_path},
                                   {"--summary", config.summary_path, {}}};
    for (const bench::BoardConfig& b : config.boards) out.push_back({"--board-screen", b.screen_path, {}});
    out.push_back({"--report", config.report_path, {}});
    return out;
}

OutputFiles::~OutputFiles() {
    for (const int fd : held_) close(fd);
}

std::string OutputFiles::open(const std::vector<OutputFile>& outputs) {
    std::vector<const OutputFile*> named;
    for (const OutputFile& o : outputs)
        if (!o.path.empty()) named.push_back(&o);
    // Equal path strings are caught before any file is touched. Different names for one file need
    // the device and inode check further down.
    for (size_t a = 0; a < named.size(); ++a)
        for (size_t b = a + 1; b < named.size(); ++b)
            if (named[a]->path == named[b]->path) return one_file(*named[a], *named[b]);
    // Each is opened (created where it is not there) and looked at before any is emptied, so that a
    // refused run leaves every file as it was.
    struct Opened {
        int fd;
        struct stat st;
    };
    std::vector<Opened> opened;
    std::vector<std::string> made;  // created here: a refused run takes them away again
    // Covers only descriptors already in `opened`; a failure in the loop below must close its
    // current fd itself first.
    auto close_all = [&opened, &made] {
        for (const Opened& o : opened) close(o.fd);
        for (const std::string& path : made) unlink(path.c_str());
    };
    for (size_t k = 0; k < named.size(); ++k) {
        const OutputFile& o = *named[k];
        struct stat before {};
        // Taken before the open, because O_CREAT does not tell whether the file was already there.
        // Only a file missing here may go into `made` and be unlinked on a refusal.
        const bool existed = stat(o.path.c_str(), &before) == 0;
        // Without waiting: a FIFO that nobody reads fails at once (ENXIO).
        const int fd = ::open(o.path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd >= 0 && !existed) {
            // By the file's own name: a path through a symbolic link made the file the link points to.
            if (char* real = realpath(o.path.c_str(), nullptr)) {
                made.emplace_back(real);
                std::free(real);
            }
        }
        // errno is copied at once, before close() and unlink() in the clean-up can change it. Each
        // later check runs only while no error is recorded, so the first one is reported.
        int error = fd < 0 ? errno : 0;
        struct stat st {};
        if (error == 0 && fstat(fd, &st) != 0) error = errno;
        if (error == 0 && write(fd, "", 0) < 0) error = errno;
        if (error != 0) {
            if (fd >= 0) close(fd);
            close_all();
            if (error == ENXIO) return o.option + " " + o.path + ": a FIFO that nobody reads (start its reader first)";
            return o.option + " " + o.path + ": " + std::strerror(error);
        }
        // Device and inode together identify a file whatever its name. If "f" was just created and
        // "./f" follows, both have the same pair, and the refusal removes the new file. opened[j]
        // belongs to named[j], as both grow in the same order.
        for (size_t j = 0; j < opened.size(); ++j) {
            if (opened[j].st.st_dev == st.st_dev && opened[j].st.st_ino == st.st_ino) {
                close(fd);
                close_all();
                return one_file(*named[j], o);
            }
        }
        opened.push_back({fd, st});
    }
    for (size_t k = 0; k < opened.size(); ++k) {
        // Only regular files are emptied; a FIFO or a device has no old contents to cut off.
        if (S_ISREG(opened[k].st.st_mode) && ftruncate(opened[k].fd, 0) != 0) {
            // The text is taken before close_all(), whose calls may overwrite errno.
            const std::string error = std::strerror(errno);
            close_all();
            return named[k]->option + " " + named[k]->path + ": " + error;
        }
    }
    for (const Opened& o : opened) {
        if (S_ISFIFO(o.st.st_mode))
            held_.push_back(o.fd);
        else
            close(o.fd);
    }
    return {};
}

}  // namespace qs4
