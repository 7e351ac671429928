// The stand-in's entry: global options, the scripted failures, the command
// table, the registry session and the call log.
//
// Every invocation appends one line to "vboxmanage-calls.log" in VirtualBox's
// home directory:
//   argv: "-q" "showvminfo" "kavro_x" "--machinereadable" | exit: 0 | code: 0x00000000
// (each argument C-quoted; the code is the first "(0x...)" group printed, or
// 0x800706ba when "RPC_S_SERVER_UNAVAILABLE" was printed, else 0).
#pragma once

namespace standin {

int vboxmanage_main(int argc, char** argv);

}  // namespace standin
