// The program's command line: the input split at NUL bytes into arguments.
// A value option as the last argument reads nothing, so scanning never runs
// past argv.
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    std::vector<std::string> words{"guestpilot"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (!word.empty()) words.push_back(word);
    // Exactly as many pointers as arguments, plus the terminating null, so
    // the sanitizer sees any read past them.
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    parse_command_line(static_cast<int>(words.size()), argv.data());
    return 0;
}
