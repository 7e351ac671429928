/*
 * Feeds the parsers sample outputs written in VirtualBox's layouts and checks their answers, so no
 * VirtualBox is needed to run it. The samples differ in what the parsers must tolerate or tell
 * apart: column widths, trailing blanks, pack names, missing modules, similar labels and cut-off
 * text. Where a parser must leave its output parameter alone on failure, the variable is first set
 * to "unchanged" and checked afterwards. The sums of the statistics counters, which come from
 * another parser, are tested at the end.
 */
#include "vbox/host_query_parse.h"

#include <gtest/gtest.h>

#include "vbox/debugvm_stats_parse.h"

namespace {

// Holds both the online count and the plain count, so it shows the wanted line is found among
// similar ones; the case with the online count alone is tested separately.
const char HOSTINFO[] =
    "Host Information:\n\n"
    "Host time: 2026-01-10T08:00:00.000000000Z\n"
    "Processor online count: 4\n"
    "Processor count: 4\n"
    "Processor#0 speed: 3000 MHz\n"
    "Memory size: 7821 MByte\n"
    "Operating system: Linux\n";

// Only the first sentence of this text is what the parser looks for, and it must stay on one line
// here, as the search does not bridge line breaks.
const char VBOXDRV_WARNING[] =
    "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
    "         available for the current kernel (6.1.0-13-amd64) or it failed to\n"
    "         load. Please recompile the kernel module and install it by\n\n"
    "           sudo /sbin/vboxconfig\n\n"
    "         You will not be able to start VMs until this problem is fixed.\n";

TEST(HostinfoOutput, Verdicts) {
    HOSTINFO_VERDICT good = read_hostinfo_output(HOSTINFO);
    EXPECT_FALSE(good.empty);
    EXPECT_TRUE(good.has_processor_count);
    EXPECT_FALSE(good.kernel_module_missing);

    // Empty output sets its own flag, which lets a caller tell no answer at all from an answer
    // that lacks the processor count.
    HOSTINFO_VERDICT empty = read_hostinfo_output("");
    EXPECT_TRUE(empty.empty);
    EXPECT_FALSE(empty.has_processor_count);

    // The warning is put in front of a complete listing: the two flags are independent, so a
    // missing kernel module does not hide the processor count.
    HOSTINFO_VERDICT no_module = read_hostinfo_output(std::string(VBOXDRV_WARNING) + HOSTINFO);
    EXPECT_TRUE(no_module.has_processor_count);
    EXPECT_TRUE(no_module.kernel_module_missing);

    // Guards against a looser search, such as one for "count:", which would accept the online
    // count in place of the processor count.
    EXPECT_FALSE(read_hostinfo_output("Host Information:\n\nProcessor online count: 2\n").has_processor_count);
}

// Listings in the layouts VirtualBox prints: 5.x/6.x with 14-column labels
// (and the trailing blanks some releases leave), 7.x with 16 columns, the
// "Crypto Module:" line and the pack's newer name; from 7.2.6 the pack no
// longer carries the remote desktop module.
const char PACKS_NONE[] = "Extension Packs: 0\n";
// The description mentions VirtualBox RDP as well, but only the "VRDE Module:" line may decide.
const char PACKS_5_0[] =
    "Extension Packs: 1\n"
    "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"
    "Version:      5.0.40\n"
    "Revision:     115130\n"
    "Edition:      \n"
    "Description:  USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption.\n"
    "VRDE Module:  VBoxVRDP\n"
    "Usable:       true\n"
    "Why unusable:\n";
// Some values here end in a blank.
const char PACKS_6_0[] =
    "Extension Packs: 1\n"
    "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"
    "Version:      6.0.24\n"
    "Revision:     139119\n"
    "Edition:      \n"
    "Description:  USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.\n"
    "VRDE Module:  VBoxVRDP\n"
    "Usable:       true \n"
    "Why unusable: \n";
// A pack that does name a remote desktop module, but neither the pack nor the module is the one
// wanted, so the listing must give false.
const char PACKS_VNC_ONLY[] =
    "Extension Packs: 1\n"
    "Pack no. 0:   VNC\n"
    "Version:      6.1.50\n"
    "Revision:     161033\n"
    "Edition:      \n"
    "Description:  VNC plugin module\n"
    "VRDE Module:  VBoxVNC\n"
    "Usable:       true \n"
    "Why unusable: \n";
// The values start two columns further right than in the older listings, except on the "Pack no."
// line, so a parser that cut at a fixed column would fail on one of them.
const char PACKS_7_0[] =
    "Extension Packs: 1\n"
    "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"
    "Version:        7.0.20\n"
    "Revision:       163906\n"
    "Edition:\n"
    "Description:    Oracle Cloud Infrastructure integration, Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe, full VM encryption.\n"
    "VRDE Module:    VBoxVRDP\n"
    "Crypto Module:  VBoxPuelCrypto\n"
    "Usable:         true\n"
    "Why unusable:\n";
// The same module under the pack's newer name, which fails if only the older name is accepted.
const char PACKS_7_2_4[] =
    "Extension Packs: 1\n"
    "Pack no. 0:   Oracle VirtualBox Extension Pack\n"
    "Version:        7.2.2\n"
    "Revision:       170484\n"
    "Edition:\n"
    "Description:    Oracle Cloud Infrastructure integration, VirtualBox RDP, PXE ROM, Disk Encryption, full VM encryption.\n"
    "VRDE Module:    VBoxVRDP\n"
    "Crypto Module:  VBoxPuelCrypto\n"
    "Usable:         true\n"
    "Why unusable:\n";
// The module's label is present with no value, so finding the label alone must not count as
// support.
const char PACKS_7_2_6[] =
    "Extension Packs: 1\n"
    "Pack no. 0:   Oracle VirtualBox Extension Pack\n"
    "Version:        7.2.8\n"
    "Revision:       173730\n"
    "Edition:\n"
    "Description:    Oracle Cloud Infrastructure integration, PXE ROM.\n"
    "VRDE Module:\n"
    "Crypto Module:\n"
    "Usable:         true\n"
    "Why unusable:\n";
// The VNC pack listed first, the Oracle pack without a module second: the
// VNC pack's module is not the Oracle pack's.
const char PACKS_VNC_AND_ORACLE_WITHOUT_MODULE[] =
    "Extension Packs: 2\n"
    "Pack no. 0:   VNC\n"
    "Version:      7.2.8\n"
    "VRDE Module:  VBoxVRDP\n"
    "Pack no. 1:   Oracle VirtualBox Extension Pack\n"
    "Version:        7.2.8\n"
    "VRDE Module:\n";

// Each row gives a version and a pack listing with two expected answers, one from the listing
// alone and one for the two combined. They differ where the server is built in: with 7.2.6 the
// listing says false and the combined answer is true. Version 7.2.5 with the same listing is false
// for both, which pins the limit. In the listing of two packs the VNC pack carries the wanted
// module name, so a parser that ignored whose module it is would wrongly say true.
TEST(RemoteDesktopSupport, PackNamesModulesAndBuiltInVersions) {
    struct Case {
        const char* version;
        const char* listing;
        bool from_pack;
        bool available;
    } cases[] = {
        {"5.0.40r115130", PACKS_NONE, false, false},
        {"5.0.40r115130", PACKS_5_0, true, true},
        {"6.0.24r139119", PACKS_6_0, true, true},
        {"6.1.50r161033", PACKS_VNC_ONLY, false, false},
        {"7.0.20r163906", PACKS_7_0, true, true},
        {"7.2.2r170484", PACKS_7_2_4, true, true},
        {"7.2.4r170995", PACKS_NONE, false, false},
        // Built in from 7.2.6, whatever the packs.
        {"7.2.6r172322", PACKS_7_2_6, false, true},
        {"7.2.8r173730", PACKS_NONE, false, true},
        {"7.2.8r173730", PACKS_VNC_ONLY, false, true},
        {"7.3.0r180000", PACKS_NONE, false, true},
        {"8.0.0r190000", PACKS_NONE, false, true},
        {"7.2.5r172000", PACKS_7_2_6, false, false},
        {"7.2.5r172000", PACKS_VNC_AND_ORACLE_WITHOUT_MODULE, false, false},
        // An unreadable version never counts as built in.
        {"", PACKS_7_2_6, false, false},
        {"WARNING: something", PACKS_NONE, false, false},
    };
    // The version and listing are printed on failure, as the line number is the same for all rows.
    for (const Case& c : cases) {
        EXPECT_EQ(extpacks_include_remote_desktop(c.listing), c.from_pack) << c.version << "\n" << c.listing;
        EXPECT_EQ(remote_desktop_available(c.version, c.listing), c.available) << c.version << "\n" << c.listing;
    }
}

TEST(LabelledValue, FirstLabelTrimmedToTheLineEnd) {
    // Two interfaces carry the same label; the first one has to win, and its value must stop at
    // the line end instead of running into the GUID line.
    const std::string bridged =
        "Name:            enp3s0\nGUID:            00000000-0000-4000-8000-000000000001\nDHCP:            Disabled\n\n"
        "Name:            wlp2s0\nGUID:            00000000-0000-4000-8000-000000000002\n";
    std::string value = "unchanged";
    EXPECT_TRUE(find_labelled_value(bridged, "Name:", value));
    EXPECT_EQ(value, "enp3s0");

    // The line ends in a carriage return and a newline. The search stops at the newline, so the
    // carriage return has to go with the trimming or it would become part of the path.
    const std::string properties =
        "API version:                     7_0\n"
        "Default Guest Additions ISO:     /usr/share/virtualbox/VBoxGuestAdditions.iso\r\n"
        "Logging Level:                   all\n";
    EXPECT_TRUE(find_labelled_value(properties, "Default Guest Additions ISO:", value));
    EXPECT_EQ(value, "/usr/share/virtualbox/VBoxGuestAdditions.iso");

    // Only blanks follow the label and no newline ends the text: that is still a find, and the
    // empty result must replace the path left from the check before.
    EXPECT_TRUE(find_labelled_value("Default Guest Additions ISO:    ", "Default Guest Additions ISO:", value));
    EXPECT_EQ(value, "");

    // Set again because the earlier calls wrote to it; a failed search must leave this text in
    // place.
    value = "unchanged";
    EXPECT_FALSE(find_labelled_value("API version: 7_0\n", "Name:", value));
    EXPECT_EQ(value, "unchanged");
}

TEST(VminfoOutput, NameLineAndNotFound) {
    const std::string info = "name=\"kavro_0123456789abcdef\"\ngroups=\"/\"\nostype=\"Ubuntu (64-bit)\"\nVMState=\"poweroff\"\n";
    EXPECT_TRUE(vminfo_names_machine(info, "kavro_0123456789abcdef"));
    // The name asked for is the real one without its last character, so a search that left out the
    // closing quote would match it.
    EXPECT_FALSE(vminfo_names_machine(info, "kavro_0123456789abcde"));
    EXPECT_FALSE(vminfo_says_not_found(info));
    // The code stands in the middle of the second line, so the check has to look through the whole
    // output.
    EXPECT_TRUE(vminfo_says_not_found(
        "VBoxManage: error: Could not find a registered machine named 'kavro_x'\n"
        "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component VirtualBoxWrap, "
        "interface IVirtualBox, callee nsISupports\n"));
}

TEST(HdinfoOutput, RegistrationAndOwner) {
    // Three UUIDs appear before or in the owner's line or its neighbours' labels, but only the one
    // in parentheses belongs to the machine using the disk.
    const std::string in_use =
        "UUID:           5c1f5b51-7e34-4c8e-9d55-3a1be0c4d8a2\nParent UUID:    base\nState:          created\n"
        "Location:       /slots/3/vm_image.vdi\n"
        "In use by VMs:  kavro_old (UUID: 9f3e2d41-0b6c-4a57-8e2f-6d1c0a9b8e77)\n";
    std::string uuid = "unchanged";
    EXPECT_TRUE(hdinfo_says_registered(in_use));
    EXPECT_TRUE(hdinfo_owner_uuid(in_use, uuid));
    EXPECT_EQ(uuid, "9f3e2d41-0b6c-4a57-8e2f-6d1c0a9b8e77");

    // A disk can be registered with no machine using it. Its own UUID must not be taken for an
    // owner's, and the output parameter must keep its old text.
    const std::string free_disk = "UUID:           5c1f5b51-7e34-4c8e-9d55-3a1be0c4d8a2\nState:          created\n";
    uuid = "unchanged";
    EXPECT_TRUE(hdinfo_says_registered(free_disk));
    EXPECT_FALSE(hdinfo_owner_uuid(free_disk, uuid));
    EXPECT_EQ(uuid, "unchanged");

    // One sample for each of the three messages that rule out registration: a file error, an
    // unknown object, and a UUID that differs from the stored one. The last has no error code, so
    // it is known by its wording alone.
    for (const char* unregistered : {
             "VBoxManage: error: Could not find file for the medium '/s/vm_image.vdi' (VERR_FILE_NOT_FOUND)\n"
             "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), component MediumWrap\n",
             "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n",
             "Access Error:   UUID {d84e98ab} of the medium '/s/vm_image.vdi' does not match the value {f4443d2f} "
             "stored in the media registry\n",
         }) {
        EXPECT_FALSE(hdinfo_says_registered(unregistered)) << unregistered;
    }
}

TEST(StatisticsCounters, SumsEveryCounter) {
    const std::string stats =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
        "<Counter c=\"100\" unit=\"bytes\" name=\"/Devices/E1000#0/ReceiveBytes\"/>\n"
        "<Counter c=\"200\" unit=\"bytes\" name=\"/Devices/E1000#1/ReceiveBytes\"/>\n"
        "<Counter c=\"300\" unit=\"bytes\" name=\"/Devices/PCNet#0/ReceiveBytes\"/>\n</Statistics>\n";
    // 100, 200 and 300 come from three network devices of two kinds, and all of them go into the
    // 600.
    EXPECT_DOUBLE_EQ(sum_statistics_counters(stats), 600);
    EXPECT_DOUBLE_EQ(sum_statistics_counters("<Statistics>\n</Statistics>\n"), 0);
    // The first value is too large for a 32-bit integer. The second lacks its closing quote, so
    // the number is read to the end of the text and its 7 still counts.
    EXPECT_DOUBLE_EQ(sum_statistics_counters("<Counter c=\"5000000000\"/> <Counter c=\"7"), 5000000007.0);
}

TEST(StatisticsCounters, CountersThatAreNoFiniteNumberAreLeftOut) {
    // "1e999" looks like an ordinary number but is beyond the range of a double and becomes
    // infinite, so it is dropped like the spelled-out ones; 100 and 23 remain and give 123.
    EXPECT_DOUBLE_EQ(sum_statistics_counters("<C c=\"100\"/><C c=\"nan\"/><C c=\"inf\"/><C c=\"-INF\"/>"
                                             "<C c=\"1e999\"/><C c=\"23\"/>"),
                     123);
}

}  // namespace
