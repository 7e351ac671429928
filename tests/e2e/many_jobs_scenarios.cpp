// Many jobs on one host: jobs started at the same moment in slots of their
// own, all sharing one hypervisor home. Each must get forwarded host ports
// and a remote-desktop port of its own (the stand-in binds them while the
// machine runs and refuses a start that collides, as VirtualBox does),
// touch only its own machine, and finish.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/client_harness.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/e2e/process_watch.h"

namespace {

using e2e::JOB_SLOT;

struct MANY_JOBS {
    const char* hypervisor;  // the hypervisor the jobs run on (a row per hypervisor)
    int jobs;
};

void PrintTo(const MANY_JOBS& c, std::ostream* os) { *os << c.hypervisor << " x" << c.jobs; }

// The number after `key` in `text`, or 0.
int number_after(const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    return at == std::string::npos ? 0 : atoi(text.c_str() + at + key.size());
}

// The machine names (kavro_ and 16 hexadecimal digits) a text mentions,
// also as the start of the names of their media and bandwidth groups.
std::vector<std::string> machine_names_in(const std::string& text) {
    std::vector<std::string> names;
    for (size_t at = text.find("kavro_"); at != std::string::npos; at = text.find("kavro_", at + 1)) {
        std::string name = text.substr(at, 22);
        if (name.size() == 22 && name.find_first_not_of("0123456789abcdef", 6) == std::string::npos) {
            names.push_back(name);
        }
    }
    return names;
}

class ManyJobs : public ::testing::TestWithParam<MANY_JOBS> {};

TEST_P(ManyJobs, StartedTogetherEachGetsItsOwnPortsAndMachineAndAllFinish) {
    const MANY_JOBS& c = GetParam();
    JOB_SLOT shared;  // only its VirtualBox home is used
    std::vector<std::unique_ptr<JOB_SLOT>> slots;
    std::vector<std::unique_ptr<e2e::CLIENT_IN_BACKGROUND>> clients;
    for (int i = 0; i < c.jobs; ++i) {
        slots.emplace_back(new JOB_SLOT(shared.home));
        JOB_SLOT& s = *slots.back();
        s.write_disk_image();
        s.write_job("<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n<job_duration>6</job_duration>\n"
                    "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n<enable_remotedesktop/>\n");
    }
    for (int i = 0; i < c.jobs; ++i) {
        e2e::CLIENT_RUN run;
        run.options = {"--init", "result_name=many_" + std::to_string(i), "--init", "slot=" + std::to_string(i)};
        run.time_limit = 90;
        clients.emplace_back(new e2e::CLIENT_IN_BACKGROUND(*slots[i], run));
    }
    std::set<int> forwards, desktops;
    std::set<std::string> machines;
    for (int i = 0; i < c.jobs; ++i) {
        SCOPED_TRACE("job " + std::to_string(i));
        e2e::CLIENT_RESULT r = clients[i]->join();
        JOB_SLOT& s = *slots[i];
        std::string log = s.log();
        EXPECT_EQ(0, r.exit_status()) << r.render() << log;
        EXPECT_TRUE(r.has_marker("kavro_finish_called")) << log;
        int forward = number_after(log, "forwarding host port ");
        int desktop = number_after(s.read("vbox_replay.txt"), "--vrdeport ");
        EXPECT_GT(forward, 0) << log;
        EXPECT_GT(desktop, 0) << log;
        EXPECT_TRUE(forwards.insert(forward).second) << "forwarded port " << forward << " given twice";
        EXPECT_TRUE(desktops.insert(desktop).second) << "remote desktop port " << desktop << " given twice";
        EXPECT_EQ(std::string::npos, log.find("VERR_NAT_REDIR_SETUP")) << log;
        // Every command of the job named its own machine and no other.
        std::set<std::string> named;
        for (const std::string& name : machine_names_in(s.read("vbox_replay.txt"))) named.insert(name);
        EXPECT_EQ(1u, named.size()) << s.read("vbox_replay.txt");
        if (!named.empty()) {
            EXPECT_TRUE(machines.insert(*named.begin()).second) << *named.begin();
        }
    }
    for (int port : forwards) EXPECT_EQ(0u, desktops.count(port)) << "port " << port << " given for both";
    // Nothing of any job is left in the shared home.
    std::string vms = shared.vboxmanage({"-q", "list", "vms"});
    EXPECT_EQ("", vms);
}

INSTANTIATE_TEST_SUITE_P(E2E, ManyJobs, ::testing::Values(MANY_JOBS{"vbox", 8}),
                         [](const ::testing::TestParamInfo<MANY_JOBS>& info) {
                             return std::string(info.param.hypervisor) + "_" + std::to_string(info.param.jobs);
                         });

}  // namespace
