// Helpers shared by the QEMU scenarios of both guest architectures: the
// guest's image in a slot, the job file's text, and what the run left.
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/client_harness.h"
#include "tests/e2e/e2e_harness.h"

namespace qemu_e2e {

std::string read_file(const std::string& path);

// `image` copied into the slot as the job's vm_image.vdi, dated at the epoch
// so the checkpoint offset is the same on every run (18 seconds).
void put_image(const e2e::JOB_SLOT& slot, const std::string& image);

std::string xml_escaped(const std::string& text);

// The guest's answer on the floppy (the guest-to-host area). The image is
// named after the client's slot number (0 unless the run says).
std::string floppy_answer(const e2e::JOB_SLOT& slot, int client_slot = 0);

// The value of the answer's line "KEY value" ("" when there is none).
std::string answer_value(const std::string& answer, const std::string& key);

// The progress of every status report the client got, in order.
std::vector<double> progress_reported(const e2e::CLIENT_RESULT& run);

// The log from the last run's start on (stderr.txt holds every run's).
std::string last_run(const std::string& log);

}  // namespace qemu_e2e
