// What the driver hands over once the machine is online: the guest's user data
// on the floppy channel, and the web and remote-desktop addresses for the client.
#pragma once

#include <cstddef>

struct APP_INIT_DATA;
class VBOX_MACHINE;
class JOB_ACTIONS;

// The most user data the floppy channel carries; the rest is cut off.
constexpr size_t FLOPPY_USER_DATA_LIMIT = 14334;

// With enable_floppyio: sends floppy_user_data over the machine's floppy channel
// (which exists only when this process created the machine). User data longer
// than FLOPPY_USER_DATA_LIMIT is logged with both sizes.
void set_floppy_image(const APP_INIT_DATA& aid, VBOX_MACHINE& vm, JOB_ACTIONS& actions);

// Publishes "http://localhost:<host port>" of the first port forward whose guest
// port is pf_guest_port; nothing when none matches.
void set_web_graphics_url(const VBOX_MACHINE& vm, JOB_ACTIONS& actions);

// With a remote desktop port: writes vbox_remote_desktop.xml and publishes
// "localhost:<port>". When the file cannot be created the address is still
// published and the failure logged.
void set_remote_desktop_info(const VBOX_MACHINE& vm, JOB_ACTIONS& actions);
