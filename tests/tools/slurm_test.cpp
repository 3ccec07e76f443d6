// scripts/slurm on a real single-node Slurm cluster that the test starts
// itself (munged, slurmctld and slurmd with a generated configuration in a
// private folder, their own ports, sockets, state and logs): a clip converted
// by a 3-task job array whose level pass depends on it. A failed task keeps
// the level pass from running; re-running only that task as the README says,
// then the level pass, gives files byte-identical to one lumaweave
// --same-levels run. The daemons need root; without it the test is skipped.
// Every wait is bounded, and the daemons are stopped by their process ids
// whatever happens (and die with the test process).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "many_machines_support.h"

namespace {

using namespace many_machines;

// A TCP port nobody listens on right now.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, (sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0) port = ntohs(a.sin_port);
    close(fd);
    return port;
}

std::string short_hostname() {
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    std::string h = name;
    return h.substr(0, h.find('.'));
}

// Polls until done() holds, at most `seconds`: a guard against a hang, not a
// measure of speed.
template <class F>
bool wait_until(F done, int seconds) {
    for (int i = 0; i < seconds * 5; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return done();
}

class slurm_cluster {
public:
    std::string dir, conf;

    ~slurm_cluster() { stop(); }

    // Starts the three daemons; false with the reason in why.
    bool start(int cpus, std::string* why) {
        dir = make_temp_dir("lwslurm");
        // munged wants every folder above its socket searchable by all.
        chmod(dir.c_str(), 0711);
        for (const char* sub : {"/state", "/spool", "/log"}) mkdir((dir + sub).c_str(), 0755);
        std::string key;
        int rnd = open("/dev/urandom", O_RDONLY);
        char buf[1024];
        if (rnd < 0 || read(rnd, buf, sizeof buf) != (ssize_t)sizeof buf) return fail(why, "no random key");
        close(rnd);
        key.assign(buf, sizeof buf);
        write_file(dir + "/munge.key", key);
        chmod((dir + "/munge.key").c_str(), 0600);

        std::string socket = dir + "/munge.sock";
        spawn({"munged", "-F", "--socket=" + socket, "--key-file=" + dir + "/munge.key",
               "--pid-file=" + dir + "/munged.pid", "--log-file=" + dir + "/log/munged.log",
               "--seed-file=" + dir + "/munged.seed"},
              dir + "/log/munged.out");
        if (!wait_until([&] { return file_exists(socket) || !alive(); }, 30) || !alive())
            return fail(why, "munged did not start: " + read_file(dir + "/log/munged.out"));

        std::string host = short_hostname();
        int ctld_port = free_port(), slurmd_port = free_port();
        while (slurmd_port == ctld_port) slurmd_port = free_port();
        if (ctld_port < 0 || slurmd_port < 0) return fail(why, "no free port");
        conf = dir + "/slurm.conf";
        write_file(conf, "ClusterName=lwtest\n"
                         "SlurmctldHost=" + host + "(127.0.0.1)\n"
                         "SlurmUser=root\nSlurmdUser=root\n"
                         "SlurmctldPort=" + std::to_string(ctld_port) + "\n"
                         "SlurmdPort=" + std::to_string(slurmd_port) + "\n"
                         "AuthType=auth/munge\nCredType=cred/munge\n"
                         "AuthInfo=socket=" + socket + "\n"
                         "StateSaveLocation=" + dir + "/state\n"
                         "SlurmdSpoolDir=" + dir + "/spool\n"
                         "SlurmctldPidFile=" + dir + "/slurmctld.pid\n"
                         "SlurmdPidFile=" + dir + "/slurmd.pid\n"
                         "SlurmctldLogFile=" + dir + "/log/slurmctld.log\n"
                         "SlurmdLogFile=" + dir + "/log/slurmd.log\n"
                         "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
                         "SchedulerType=sched/builtin\nSelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\n"
                         "ReturnToService=2\nMpiDefault=none\nMessageTimeout=10\n"
                         "JobCompType=jobcomp/none\nAccountingStorageType=accounting_storage/none\n"
                         "JobAcctGatherType=jobacct_gather/none\n"
                         "NodeName=lwnode NodeHostname=" + host + " NodeAddr=127.0.0.1 CPUs=" +
                             std::to_string(cpus) + " State=UNKNOWN\n"
                         "PartitionName=lw Nodes=lwnode Default=YES MaxTime=INFINITE State=UP\n");
        spawn({"slurmctld", "-D", "-i", "-f", conf}, dir + "/log/slurmctld.out");
        spawn({"slurmd", "-D", "-N", "lwnode", "-f", conf}, dir + "/log/slurmd.out");
        bool idle = wait_until(
            [&] {
                if (!alive()) return true;
                run_result r = client({"scontrol", "show", "node", "lwnode"});
                return r.status == 0 && r.out.find("State=IDLE") != std::string::npos;
            },
            60);
        if (!idle || !alive())
            return fail(why, "the cluster did not come up:\n" + read_file(dir + "/log/slurmctld.out") +
                                 read_file(dir + "/log/slurmd.out"));
        return true;
    }

    // A client command of this cluster, bounded by timeout(1).
    run_result client(const std::vector<std::string>& argv, const std::string& cwd = "") {
        std::vector<std::string> full{"timeout", "-k", "5", "60"};
        full.insert(full.end(), argv.begin(), argv.end());
        std::string c = conf;
        return run_program(full, cwd, LUMAWEAVE_BUILD_DIR, [c] { setenv("SLURM_CONF", c.c_str(), 1); });
    }

    // The states of a job (one per array task) once none is still to run;
    // empty when that did not happen in time.
    std::vector<std::string> final_states(const std::string& job) {
        std::vector<std::string> states;
        bool done = wait_until(
            [&] {
                states.clear();
                run_result r = client({"scontrol", "-o", "show", "job", job});
                if (r.status != 0) return false;
                static const std::regex state("JobState=([A-Z_]+)");
                for (auto m = std::sregex_iterator(r.out.begin(), r.out.end(), state); m != std::sregex_iterator(); ++m)
                    states.push_back((*m)[1]);
                for (const std::string& s : states)
                    if (s == "PENDING" || s == "RUNNING" || s == "CONFIGURING" || s == "COMPLETING") return false;
                return !states.empty();
            },
            240);
        if (!done) states.clear();
        return states;
    }

    std::string logs() { return read_file(dir + "/log/slurmctld.out") + read_file(dir + "/log/slurmd.out"); }

private:
    std::vector<pid_t> pids;
    std::set<pid_t> exited;  // reaped already: their ids may belong to others now

    bool reaped(pid_t p) {
        if (exited.count(p)) return true;
        if (waitpid(p, nullptr, WNOHANG) == 0) return false;
        exited.insert(p);
        return true;
    }

    bool fail(std::string* why, const std::string& reason) {
        *why = reason;
        return false;
    }

    bool alive() {
        for (pid_t p : pids)
            if (reaped(p)) return false;
        return true;
    }

    void spawn(const std::vector<std::string>& argv, const std::string& log) {
        pid_t pid = fork();
        if (pid == 0) {
            // Dies with the test, however the test ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int in = open("/dev/null", O_RDONLY);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (pid > 0) pids.push_back(pid);
    }

    void stop() {
        if (pids.empty()) return;
        // No job of this cluster is left running, then the daemons go,
        // newest first, by their ids.
        client({"scancel", "--user=root"});
        wait_until([&] { return client({"squeue", "-h"}).out.empty(); }, 30);
        for (auto p = pids.rbegin(); p != pids.rend(); ++p) {
            if (reaped(*p)) continue;
            kill(*p, SIGTERM);
            if (!wait_until([&] { return reaped(*p); }, 15)) {
                kill(*p, SIGKILL);
                waitpid(*p, nullptr, 0);
            }
        }
        pids.clear();
    }
};

// "conversion job 12 (3 tasks), level pass job 13" -> {"12", "13"}
std::pair<std::string, std::string> job_ids(const std::string& out) {
    std::smatch m;
    static const std::regex line("conversion job ([0-9]+) \\(3 tasks\\), level pass job ([0-9]+)\n");
    if (!std::regex_search(out, m, line)) return {"", ""};
    return {m[1], m[2]};
}

TEST(slurm_test, job_array_then_level_pass_equals_one_run) {
    if (geteuid() != 0) GTEST_SKIP() << "slurmctld and slurmd need root to start here; this test was not run";
    for (const char* p : {"munged", "slurmctld", "slurmd", "sbatch", "scontrol", "squeue", "scancel", "exiftool"})
        ASSERT_TRUE(have_program(p)) << p << " is missing (scripts/install-deps.sh installs it)";
    int hardware = (int)std::thread::hardware_concurrency();
    int cpus = hardware < 6 ? (hardware < 1 ? 1 : hardware) : 6;
    int per_task = cpus >= 2 ? 2 : 1;

    slurm_cluster cluster;
    std::string why;
    ASSERT_TRUE(cluster.start(cpus, &why)) << why;

    std::string dir = make_temp_dir("lwslurmclip");
    // "f 2.CR2", in the first of the three shares, is not there yet: that
    // task fails.
    std::vector<std::string> present;
    for (const clip_frame& f : clip())
        if (f.name != "f 2.CR2") present.push_back(f.name);
    make_clip(dir, present);
    std::string scripts = std::string(LUMAWEAVE_SOURCE_DIR) + "/scripts/slurm/";
    run_result sub = cluster.client({"bash", scripts + "submit.sh", "-c", std::to_string(per_task), "--", "LIST", "3"},
                                    dir);
    ASSERT_EQ(sub.status, 0) << sub.out << sub.err;
    auto [array, level] = job_ids(sub.out);
    ASSERT_FALSE(array.empty()) << sub.out;

    std::vector<std::string> array_states = cluster.final_states(array);
    ASSERT_EQ(array_states.size(), 3u) << cluster.logs();
    EXPECT_EQ(std::multiset<std::string>(array_states.begin(), array_states.end()),
              (std::multiset<std::string>{"FAILED", "COMPLETED", "COMPLETED"}));
    std::vector<std::string> level_states = cluster.final_states(level);
    EXPECT_EQ(level_states, std::vector<std::string>{"CANCELLED"}) << cluster.logs();
    EXPECT_FALSE(file_exists(dir + "/lumaweave-levels-" + level + ".out"));
    // The shares that did convert were not equalised: their ranges differ.
    std::set<int> ranges;
    for (const char* out : {"f1.DNG", "f3.DNG", "f5.DNG", "f6.DNG"}) {
        std::vector<std::string> t = exiftool_tags(dir + "/" + out, {"SubIFD:BlackLevel", "SubIFD:WhiteLevel"});
        ranges.insert(atoi(t[1].c_str()) - atoi(t[0].c_str()));
    }
    EXPECT_GT(ranges.size(), 1u);
    // Each task kept to the CPUs Slurm gave it.
    std::string expected_threads = hardware > per_task ? "LUMAWEAVE_THREADS=" + std::to_string(per_task) : "";
    std::string task_log = read_file(dir + "/lumaweave-" + array + "_1.out");
    EXPECT_NE(task_log.find("task 1 of 3: 2 of 7 files"), std::string::npos) << task_log;
    EXPECT_NE(task_log.find(expected_threads), std::string::npos) << task_log;

    // The missing file arrives; only the failed task runs again, keeping its
    // share, then the level pass.
    make_clip(dir, {"f 2.CR2"});
    run_result again = cluster.client({"/usr/bin/env", "LUMAWEAVE_SHARDS=3", "sbatch", "--parsable", "--array=0",
                                       "-c", std::to_string(per_task), scripts + "convert.sbatch", "LIST"},
                                      dir);
    ASSERT_EQ(again.status, 0) << again.err;
    std::string rerun = again.out.substr(0, again.out.find_first_of(";\n"));
    run_result pass = cluster.client({"sbatch", "--parsable", "--dependency=afterok:" + rerun,
                                      "--kill-on-invalid-dep=yes", scripts + "levels.sbatch", "LIST"},
                                     dir);
    ASSERT_EQ(pass.status, 0) << pass.err;
    std::string pass_job = pass.out.substr(0, pass.out.find_first_of(";\n"));
    EXPECT_EQ(cluster.final_states(rerun), std::vector<std::string>{"COMPLETED"}) << cluster.logs();
    EXPECT_EQ(cluster.final_states(pass_job), std::vector<std::string>{"COMPLETED"}) << cluster.logs();
    std::string pass_log = read_file(dir + "/lumaweave-levels-" + pass_job + ".out");
    EXPECT_NE(pass_log.find("\nEqualizing levels...\n"), std::string::npos) << pass_log;

    std::string reference = one_run({});
    expect_same_outputs(dir, reference);
}

}  // namespace
