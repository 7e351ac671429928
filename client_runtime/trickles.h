// Trickle messages and upload requests. The data travels in slot files; the
// trickle channels only announce them (the timer thread sends and reads the
// announcements).
#pragma once

#include <cstddef>

// Writes "trickle_up.xml" ("<variety>...</variety>" line, then the text as
// is) and announces it at the timer's next whole second when connected.
// 0, -108 when the file cannot be opened, -103 when the text cannot be written
// (then nothing is announced).
int kavro_send_trickle_up(const char* variety, const char* text);

// The name of a slot file holding "trickle_down" in its name, copied into
// buffer (cut to size, terminated); false when there is none, and then false
// without looking again until the client announces a new one.
bool kavro_receive_trickle_down(char* buffer, size_t size);

// Asks the client to upload the logical file now ("kavro_ufr_" + name); 0 or -108.
int kavro_upload_file(const char* name);

// The status the client reported for this logical name (the first one
// recorded; names match exactly); -161 when none was reported.
int kavro_upload_status(const char* name);
