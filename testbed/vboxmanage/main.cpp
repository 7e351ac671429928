// VBoxManage: the VirtualBox stand-in (see README.md).
#include "testbed/vboxmanage/dispatch.h"

int main(int argc, char** argv) { return standin::vboxmanage_main(argc, argv); }
