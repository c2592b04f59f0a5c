// Writes the bash completion of qs4 or qs4_soak to standard output, made from their option tables (the
// bench's in bench/options.cpp, the soak's in tests/soak/soak_options.h), so that a new option
// completes without anyone writing it down twice. The build runs it; `make install` installs what it
// wrote.
//
//   qs4_bash_completion qs4|qs4_soak > FILE
//
// What the script offers: the option names; a file name after --trace, --vcd, --report, --junit, ...;
// the values of an option that has a list of them (--chip 11 91 A2); after --disk-opt a bus ID, then
// ID:SETTING from the disk settings; after --peer-script the steps, one after another with commas.
// "--option=VALUE" completes as "--option VALUE" does.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench/options.h"
#include "tests/soak/soak_options.h"

namespace {

using Value = bench::OptionCompletion::Value;

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

std::string names_of(const std::vector<bench::OptionCompletion>& options, Value kind) {
    std::string out;
    for (const auto& o : options)
        if (o.value == kind) out += (out.empty() ? "" : "|") + o.name;
    return out;
}

std::string script(const std::string& command, const std::vector<bench::OptionCompletion>& options, bool takes_passes) {
    std::string fn = "_" + command + "_complete";
    std::string all;
    for (const auto& o : options) all += (all.empty() ? "" : " ") + o.name;

    std::string s = "# bash completion for " + command + ", made from its option table when it was built.\n";
    s += fn + "() {\n";
    s += R"(    # The words up to the cursor, split at blanks only: ID:SETTING and --option=VALUE stay whole.
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words
    read -ra words <<<"$line"
    [[ -z $line || $line == *[[:space:]] ]] && words+=("")
    local n=${#words[@]}
    local cur=${words[n-1]} prev=
    (( n > 1 )) && prev=${words[n-2]}
    # Bash replaces only what follows the last of its word breaks (':' and '=' among them).
    local keep=$cur
    [[ $COMP_WORDBREAKS == *:* ]] && keep=${keep##*:}
    [[ $COMP_WORDBREAKS == *=* ]] && keep=${keep##*=}
    local lead=${cur%"$keep"}
    local option=$prev value=$cur prefix=
    if [[ $cur == --*=* ]]; then
        option=${cur%%=*} value=${cur#*=} prefix=${cur%%=*}=
    fi
    local -a offer=()
    local w
    case $option in
)";
    if (const std::string files = names_of(options, Value::File); !files.empty())
        s += "    " + files + ")\n"
             "        compopt -o filenames 2>/dev/null\n"
             "        mapfile -t offer < <(compgen -f -- \"$value\") ;;\n";
    for (const auto& o : options) {
        if (o.value == Value::Word)
            s += "    " + o.name + ")\n        mapfile -t offer < <(compgen -W \"" + joined(o.words) + "\" -- \"$value\") ;;\n";
        if (o.value == Value::CommaList)
            s += "    " + o.name + ")\n"
                 "        # The steps so far stay; the last one is completed, and more may follow.\n"
                 "        local sofar=\n"
                 "        [[ $value == *,* ]] && sofar=${value%,*},\n"
                 "        for w in $(compgen -W \"" + joined(o.words) + "\" -- \"${value##*,}\"); do offer+=(\"$sofar$w\"); done\n"
                 "        compopt -o nospace 2>/dev/null ;;\n";
        if (o.value == Value::IdSetting)
            s += "    " + o.name + ")\n"
                 "        if [[ $value != *:* ]]; then\n"
                 "            for w in 0 1 2 3 4 5 6 7; do [[ $w: == \"$value\"* ]] && offer+=(\"$w:\"); done\n"
                 "        else\n"
                 "            for w in $(compgen -W \"" + joined(o.words) + "\" -- \"${value#*:}\"); do offer+=(\"${value%%:*}:$w\"); done\n"
                 "        fi\n"
                 "        [[ ${#offer[@]} -eq 1 && ${offer[0]} != *[:=] ]] || compopt -o nospace 2>/dev/null ;;\n";
    }
    if (const std::string typed = names_of(options, Value::Any); !typed.empty())
        s += "    " + typed + ")\n        return 0 ;;  # a number or a text to type\n";
    s += "    *)\n"
         "        [[ -n $prefix ]] && return 0  # --option= of an option that takes no value\n";
    if (takes_passes)
        s += "        (( n == 2 )) && [[ $cur != -* ]] && return 0  # the number of passes\n";
    s += "        option= prefix=\n"
         "        mapfile -t offer < <(compgen -W \"" + all + "\" -- \"$cur\") ;;\n"
         "    esac\n"
         "    COMPREPLY=()\n"
         "    for w in \"${offer[@]}\"; do\n"
         "        w=$prefix$w\n"
         "        COMPREPLY+=(\"${w#\"$lead\"}\")\n"
         "    done\n"
         "}\n"
         "complete -F " + fn + " " + command + "\n";
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc == 2 ? argv[1] : "";
    if (command != "qs4" && command != "qs4_soak") {
        std::fprintf(stderr, "usage: qs4_bash_completion qs4|qs4_soak\n");
        return 2;
    }
    std::vector<bench::OptionCompletion> options;
    if (command == "qs4_soak")
        for (const soak::SoakOption& o : soak::kSoakOptions) {
            bench::OptionCompletion c;
            c.name = o.name;
            c.value = std::string_view(o.value) == "FILE" ? Value::File : Value::Any;
            options.push_back(c);
        }
    for (auto& o : bench::option_completions()) options.push_back(std::move(o));
    const std::string text = script(std::string(command), options, command == "qs4_soak");
    return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
}
