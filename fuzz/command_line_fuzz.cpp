// Composing and splitting VBoxManage command lines: a quoted value always
// comes back as exactly one argument, unchanged, whatever it holds, so no
// text from a job can add or change an argument.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/text_tools.h"
#include "vbox/vbox_command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const std::string value = fuzz_text(data, size).c_str();

    std::vector<std::string> args;
    split_vbox_command_line("modifyvm " + vbox_quoted(value) + " --name " + vbox_quoted(value), args);
    fuzz_require(args.size() == 4, "a quoted value split into several arguments");
    fuzz_require(args[1] == value && args[3] == value, "a quoted value came back changed");

    split_vbox_command_line(value, args);

    std::string line = value;
    char* words[16];
    const int n = split_command_line(&line[0], words, 16);
    fuzz_require(n >= 0 && n < 16 && words[n] == nullptr, "word list not ended by a null");
    return 0;
}
