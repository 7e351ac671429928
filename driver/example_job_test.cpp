// The sample job that the demo runs and the job files that the operator's
// documentation shows must be files the program accepts as they are: parsed
// without a single complaint and with no name refused by the slot rules.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/job_file.h"
#include "driver/slot_names.h"
#include "support/testing/temp_slot.h"
#include "machine/job_options.h"
#include "support/testing/stderr_capture.h"

namespace {

// The source tree: GUESTPILOT_SOURCE_DIR as CTest sets it, else the tree this
// file was compiled from (when the test binary is run by hand).
std::string source_dir() {
    const char* dir = getenv("GUESTPILOT_SOURCE_DIR");
    if (dir && *dir) return dir;
    std::string here = __FILE__;
    std::string driver_dir = here.substr(0, here.rfind('/'));
    return driver_dir.substr(0, driver_dir.rfind('/'));
}

std::string read_source_file(const std::string& relative) {
    std::ifstream in(source_dir() + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct PARSED_JOB {
    int retval = 0;
    std::string log;   // everything the parser and the name rules wrote
    VBOX_JOB job;
};

// Parses text as the slot's vbox_job.xml and applies the slot name rules, as
// the start-up checks do.
PARSED_JOB parse_as_job_file(const std::string& text) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("vbox_job.xml", text);
    PARSED_JOB parsed;
    capture_stderr();
    parsed.retval = parse_job_file(parsed.job);
    if (parsed.retval == 0) restrict_job_names_to_slot(parsed.job);
    parsed.log = captured_stderr();
    return parsed;
}

struct DOC_EXAMPLE {
    std::string where;   // "docs/job-file.md, block 2"
    std::string text;
};

// Every fenced block marked xml whose content starts with <vbox_job> in the
// documents under docs/.
std::vector<DOC_EXAMPLE> job_files_in_docs() {
    std::vector<std::string> names;
    if (DIR* dir = opendir((source_dir() + "/docs").c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0) names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());

    std::vector<DOC_EXAMPLE> examples;
    for (const std::string& name : names) {
        std::istringstream doc(read_source_file("docs/" + name));
        std::string line, block;
        bool in_xml = false, in_other = false;
        int count = 0;
        while (std::getline(doc, line)) {
            bool fence = line.compare(0, 3, "```") == 0;
            if (in_xml) {
                if (fence) {
                    in_xml = false;
                    count++;
                    if (block.compare(0, 10, "<vbox_job>") == 0) {
                        examples.push_back({"docs/" + name + ", xml block " + std::to_string(count), block});
                    }
                } else {
                    block += line + "\n";
                }
            } else if (in_other) {
                if (fence) in_other = false;
            } else if (fence) {
                if (line == "```xml") {
                    in_xml = true;
                    block.clear();
                } else {
                    in_other = true;
                }
            }
        }
    }
    return examples;
}

TEST(ExampleJobTest, TheDemoJobIsReadWithoutComplaintAndSwitchesOnWhatTheDemoShows) {
    std::string text = read_source_file("examples/vbox_job.xml");
    ASSERT_FALSE(text.empty()) << "examples/vbox_job.xml is missing under " << source_dir();
    PARSED_JOB parsed = parse_as_job_file(text);
    ASSERT_EQ(0, parsed.retval) << parsed.log;
    EXPECT_EQ("", parsed.log);

    const VBOX_JOB& job = parsed.job;
    EXPECT_EQ("Linux26", job.os_name);
    EXPECT_EQ("256", job.memory_size_mb);
    // The guest ends the job by shutting down; progress comes from its file.
    EXPECT_DOUBLE_EQ(0, job.job_duration);
    EXPECT_EQ("shared/progress.txt", job.fraction_done_filename);
    EXPECT_TRUE(job.enable_floppyio);
    EXPECT_TRUE(job.enable_shared_directory);
    EXPECT_EQ(std::vector<std::string>{"job_parameters.txt"}, job.copy_to_shared);
    EXPECT_EQ(std::vector<std::string>{"summary"}, job.trickle_trigger_files);
    EXPECT_TRUE(job.enable_network);
    EXPECT_EQ(80, job.pf_guest_port);
    EXPECT_FALSE(job.enable_cern_dataformat);
    EXPECT_FALSE(job.enable_remotedesktop);
}

TEST(ExampleJobTest, EveryJobFileShownInTheDocsIsReadWithoutComplaint) {
    std::vector<DOC_EXAMPLE> examples = job_files_in_docs();
    ASSERT_FALSE(examples.empty()) << "no ```xml block with a job file under " << source_dir() << "/docs";
    for (const DOC_EXAMPLE& example : examples) {
        PARSED_JOB parsed = parse_as_job_file(example.text);
        EXPECT_EQ(0, parsed.retval) << example.where << "\n" << example.text << parsed.log;
        EXPECT_EQ("", parsed.log) << example.where << "\n" << example.text;
    }
}

TEST(ExampleJobTest, TheJobFileReferenceShowsTheDemoJobAsItIs) {
    std::string sample = read_source_file("examples/vbox_job.xml");
    ASSERT_FALSE(sample.empty());
    bool quoted = false;
    for (const DOC_EXAMPLE& example : job_files_in_docs()) {
        if (example.where.compare(0, 16, "docs/job-file.md") == 0 && example.text == sample) quoted = true;
    }
    EXPECT_TRUE(quoted) << "docs/job-file.md should quote examples/vbox_job.xml in an ```xml block";
}

}  // namespace
