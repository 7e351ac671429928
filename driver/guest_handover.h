// What the driver hands over once the machine is online: the guest's user data
// on the floppy channel, and the web and remote-desktop addresses for the client.
#pragma once

#include <cstddef>

struct DRIVER_JOB;
struct MACHINE_STATUS;
class CLIENT_LINK;

// The most user data the floppy channel carries; the rest is cut off.
constexpr size_t FLOPPY_USER_DATA_LIMIT = 14334;

// With enable_floppyio: sends floppy_user_data over the machine's floppy channel
// (which exists only when this process created the machine). User data longer
// than FLOPPY_USER_DATA_LIMIT is logged with both sizes.
void set_floppy_image(DRIVER_JOB& job);

// Publishes "http://localhost:<host port>" of the first port forward in effect
// whose guest port is pf_guest_port; nothing when none matches.
void set_web_graphics_url(int pf_guest_port, const MACHINE_STATUS& machine, CLIENT_LINK& client);

// With a remote desktop port: writes vbox_remote_desktop.xml and publishes
// "localhost:<port>". When the file cannot be created the address is still
// published and the failure logged.
void set_remote_desktop_info(const MACHINE_STATUS& machine, CLIENT_LINK& client);
