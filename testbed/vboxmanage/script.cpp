/*
 * Turns a plain-text script into a SCRIPT of scripted faults and guest behaviour. load_script
 * reads the text and hands it to parse_script, which takes it line by line: next_word splits off
 * the directive and apply_line checks the remainder and stores it in the SCRIPT. A line that
 * apply_line refuses goes into `problems` and parsing carries on, so one bad line does not cost
 * the others. The small parsers report bad input by returning false and write their result only
 * once the text has passed.
 */
#include "testbed/vboxmanage/script.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "testbed/vboxmanage/text_util.h"

namespace standin {

namespace {

// Splits off the first blank-separated word of `rest`.
std::string next_word(std::string* rest) {
    std::string text = trim(*rest);
    size_t blank = text.find_first_of(" \t");
    // Without a blank, `blank` is npos and substr takes the whole text. An empty `rest` gives an
    // empty word, which callers see as a missing argument.
    std::string word = text.substr(0, blank);
    *rest = blank == std::string::npos ? std::string() : trim(text.substr(blank));
    return word;
}

// Also used for plain numbers such as rates and percentages. Negative values are refused, so a
// script cannot write the -1 that SCRIPT uses for "not set".
bool parse_seconds(const std::string& text, double* value) {
    // strtod consumes nothing from an empty text and leaves `end` on the terminator, so without
    // this test a missing number would pass as 0.
    if (text.empty()) return false;
    char* end = nullptr;
    double v = strtod(text.c_str(), &end);
    if (*end != '\0' || v < 0) return false;
    *value = v;
    return true;
}

// "\n", "\t" and "\\" in guest file contents.
std::string decode_content(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept. An unknown escape loses
        // its backslash: "\q" becomes "q", by the same path that turns a doubled backslash into
        // one.
        if (text[i] == '\\' && i + 1 < text.size()) {
            char n = text[++i];
            out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool parse_code(const std::string& word, SCRIPTED_FAILURE* failure) {
    // The name stands in for its number, and rpc_text records that the name is to be printed
    // instead of a code.
    if (word == "RPC_S_SERVER_UNAVAILABLE") {
        failure->rpc_text = true;
        failure->code = 0x800706BAu;
        return true;
    }
    // The prefix is required, so "80BB0007" is refused rather than read as hexadecimal. Three
    // characters are the least that leave a digit after it.
    if (word.size() < 3 || (word.compare(0, 2, "0x") != 0 && word.compare(0, 2, "0X") != 0)) {
        return false;
    }
    char* end = nullptr;
    unsigned long v = strtoul(word.c_str() + 2, &end, 16);
    // Zero is refused because it means success. The upper bound keeps the cast to 32 bits from
    // dropping digits.
    if (*end != '\0' || v == 0 || v > 0xFFFFFFFFul) return false;
    failure->code = static_cast<uint32_t>(v);
    return true;
}

// Keeps scripted names below the folder they are joined to: absolute names, empty parts and dot
// parts are refused. "a/../../b" fails at its second part, although its first is fine.
bool safe_relative_name(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    std::istringstream parts(name);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return true;
}

// Applies one directive; false makes parse_script list the line as a problem. `rest` is a copy, so
// next_word can eat it word by word. Single values are overwritten by a later line, while
// failures, delays, guest lines and guest files add up in script order.
bool apply_line(const std::string& directive, std::string rest, int line_number, SCRIPT* s) {
    if (directive == "version" || directive == "version-warning") {
        if (rest.empty()) return false;
        (directive == "version" ? s->version : s->version_warning) = rest;
        return true;
    }
    if (directive == "hostinfo") {
        if (rest != "normal" && rest != "empty" && rest != "no-processor-count" &&
            rest != "vboxdrv-warning") {
            return false;
        }
        s->hostinfo = rest;
        return true;
    }
    if (directive == "extpack") {
        if (rest != "none" && rest != "oracle" && rest != "vnc") return false;
        s->extpack = rest;
        return true;
    }
    if (directive == "fail") {
        SCRIPTED_FAILURE f;
        std::string count = next_word(&rest);
        long long n = 0;
        if (count == "always") f.count = -1;
        else if (parse_int(count, &n) && n > 0) f.count = static_cast<int>(n);
        else return false;
        if (!parse_code(next_word(&rest), &f)) return false;
        f.pattern = rest;
        f.key = "fail@" + std::to_string(line_number) + ":" + rest;
        if (f.pattern.empty()) return false;
        s->failures.push_back(f);
        return true;
    }
    if (directive == "hang" || directive == "slow" || directive == "late") {
        SCRIPTED_DELAY d;
        // "hang" has no seconds word, so its first word is already the count and `seconds` stays
        // -1, the mark of a hang. "slow 1.5 always snapshot *" reads 1.5 first and then the count.
        if (directive != "hang" && !parse_seconds(next_word(&rest), &d.seconds)) return false;
        d.after_work = directive == "late";
        std::string count = next_word(&rest);
        long long n = 0;
        if (count == "always") d.count = -1;
        else if (parse_int(count, &n) && n > 0) d.count = static_cast<int>(n);
        else return false;
        d.pattern = rest;
        if (d.pattern.empty()) return false;
        d.key = directive + "@" + std::to_string(line_number) + ":" + rest;
        s->delays.push_back(d);
        return true;
    }
    if (directive == "hang-seconds") return parse_seconds(rest, &s->hang_seconds);
    if (directive == "start-fails") {
        if (!starts_with(rest, "VERR_") || rest.find(' ') != std::string::npos) return false;
        s->start_failure = rest;
        return true;
    }
    if (directive == "startvm-killed") {
        if (rest != "before" && rest != "after") return false;
        s->startvm_killed = rest;
        return true;
    }
    if (directive == "guest-log") {
        GUEST_LINE g;
        // The order matters: next_word has to take the time off before `rest` is tested, so that
        // "guest-log 3" is refused for lack of text.
        if (!parse_seconds(next_word(&rest), &g.at_seconds) || rest.empty()) return false;
        g.text = rest;
        s->guest_lines.push_back(g);
        return true;
    }
    if (directive == "guest-oom-after") return parse_seconds(rest, &s->oom_after);
    if (directive == "guest-poweroff-after") return parse_seconds(rest, &s->poweroff_after);
    if (directive == "guest-abort-after") return parse_seconds(rest, &s->abort_after);
    if (directive == "guest-guru-meditation-after") return parse_seconds(rest, &s->guru_meditation_after);
    if (directive == "guest-pause-after") return parse_seconds(rest, &s->pause_after);
    if (directive == "ignore-poweroff") {
        s->ignore_poweroff = true;
        return rest.empty();
    }
    if (directive == "no-process-id") {
        s->no_process_id = true;
        return rest.empty();
    }
    if (directive == "guest-file") {
        GUEST_FILE g;
        if (!parse_seconds(next_word(&rest), &g.at_seconds)) return false;
        g.name = next_word(&rest);
        if (!safe_relative_name(g.name)) return false;
        g.content = decode_content(rest);
        s->guest_files.push_back(g);
        return true;
    }
    if (directive == "translations") {
        if (rest != "on" && rest != "off") return false;
        s->translations = rest == "on";
        return true;
    }
    if (directive == "guest-log-interval") {
        double v = 0;
        // Zero passes parse_seconds but is no usable interval, hence the second test.
        if (!parse_seconds(rest, &v) || v <= 0) return false;
        s->guest_log_interval = v;
        return true;
    }
    if (directive == "guest-cpu-percent") {
        double v = 0;
        if (!parse_seconds(rest, &v) || v > 100) return false;
        s->guest_cpu_percent = v;
        return true;
    }
    if (directive == "guest-max-seconds") return parse_seconds(rest, &s->guest_max_seconds);
    if (directive == "floppy-copy") {
        if (!safe_relative_name(rest)) return false;
        s->floppy_copy = rest;
        return true;
    }
    if (directive == "guest-additions") {
        if (rest.empty()) return false;
        s->guest_additions = rest;
        return true;
    }
    if (directive == "network-rates") {
        // Both rates are read into locals first, so "network-rates 5" is refused without changing
        // the receive rate alone.
        double receive = 0, transmit = 0;
        if (!parse_seconds(next_word(&rest), &receive) || !parse_seconds(next_word(&rest), &transmit) ||
            !rest.empty()) {
            return false;
        }
        s->receive_rate = receive;
        s->transmit_rate = transmit;
        return true;
    }
    if (directive == "bridgedifs") {
        std::vector<std::string> names;
        // "none" is a deliberate empty list, told apart from an absent directive by
        // bridged_override. A bare "bridgedifs" names nothing and is refused.
        if (rest != "none") {
            while (!rest.empty()) names.push_back(next_word(&rest));
            if (names.empty()) return false;
        }
        s->bridged_override = true;
        s->bridged_interfaces = names;
        return true;
    }
    return false;
}

}  // namespace

SCRIPT parse_script(const std::string& text) {
    SCRIPT script;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank lines and comments are skipped, so the number in a problem or a key
        // is the line's place in the file.
        ++number;
        std::string content = trim(line);
        if (content.empty() || content[0] == '#') continue;
        std::string rest = content;
        std::string directive = next_word(&rest);
        if (!apply_line(directive, rest, number, &script)) {
            script.problems.push_back("line " + std::to_string(number) + ": " + content);
        }
    }
    return script;
}

std::string script_path(const std::string& home) { return home + "/vboxmanage-script.txt"; }

SCRIPT load_script(const std::string& home) {
    std::string text;
    if (!read_file(script_path(home), &text)) return SCRIPT();
    return parse_script(text);
}

bool script_version_numbers(const SCRIPT& script, int* major, int* minor, int* release) {
    // The scan stops at the "r" of the revision: "6.1.50r161033" gives 6, 1 and 50. With fewer
    // than three numbers the result is false, but the leading outputs may already have been
    // written.
    return sscanf(script.version.c_str(), "%d.%d.%d", major, minor, release) == 3;
}

}  // namespace standin
