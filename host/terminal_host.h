// PLACEHOLDER terminal host (replaced by its owner).
#pragma once
#include "host/platform.h"

namespace qs4 {

class TerminalHost : public PlatformHost {
public:
    explicit TerminalHost(Platform& p) : PlatformHost(p) {}
    void write_text(std::string_view) override {}
    void clrscr() override {}
    int getch() override { throw EndOfInput{}; }
    int getche() override { throw EndOfInput{}; }
    int kbhit() override { return 0; }
    std::string read_line() override { throw EndOfInput{}; }
    void getdate(Date&) override {}
    void gettime(Time&) override {}
    int32_t time() override { return 0; }
};

}  // namespace qs4
