/*
 * Gives the tests their folders, child processes and captured output. Folders come from
 * make_temp_dir, which notes them in a list shared with an exit handler that removes them.
 * run_program forks, sends the child's output to files in such a folder and reads them back after
 * the wait; the lumaweave, generator, exiftool and PATH lookup helpers are built on it. capture_fd
 * does the same for output of this process by swapping a descriptor while a function runs.
 */
#include "support/test_support.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "framegen.h"

// The folders this test program made, and the process that made them (a
// forked child that exits must not remove them).
static std::vector<std::string>& made_folders() {
    // Allocated once and not destroyed, so the list still exists when the exit handler walks it,
    // whatever the order in which statics go.
    static std::vector<std::string>* folders = new std::vector<std::string>;
    return *folders;
}
// 0 until the first folder is made; that call stores its process id and registers the exit
// handler.
static pid_t folders_owner = 0;

// Folders a test left unreadable or unwritable are opened up first.
static int open_up(const char* path, const struct stat*, int type, struct FTW*) {
    // Folders are enough: removing a file takes permission on the folder that holds it, not on the
    // file.
    if (type == FTW_D || type == FTW_DNR) chmod(path, 0700);
    return 0;
}
static int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
    // With FTW_DEPTH a folder is reported as FTW_DP after its contents, so rmdir finds it already
    // emptied.
    if (type == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

// Every full run of the suite made some 500 folders and 0.7 GB that stayed
// behind until the disk was full.
static void remove_made_folders() {
    if (getpid() != folders_owner || getenv("LUMAWEAVE_KEEP_TEST_FILES")) return;
    if (::testing::UnitTest::GetInstance()->Failed()) return;
    for (const std::string& dir : made_folders()) {
        // Two walks, because permissions must be opened before the entries below can be listed and
        // removed. FTW_PHYS keeps both from following symbolic links, so what a link points to
        // outside the folder stays untouched.
        nftw(dir.c_str(), open_up, 16, FTW_PHYS);
        nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

std::string make_temp_dir(const std::string& tag) {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the six X in place, hence the writable,
    // zero-terminated copy below.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) abort();
    if (folders_owner == 0) {
        folders_owner = getpid();
        atexit(remove_made_folders);
    }
    // A forked child inherits the owner's id but has another of its own, so folders it makes are
    // not put on the list.
    if (getpid() == folders_owner) made_folders().push_back(buf.data());
    return std::string(buf.data());
}

run_result run_program(const std::vector<std::string>& argv, const std::string& cwd,
                       const std::string& extra_path, const std::function<void()>& in_child) {
    run_result r{-1, "", ""};
    // Capture through files: no risk of a pipe deadlock on large outputs.
    std::string dir = make_temp_dir("lwrun");
    std::string out_path = dir + "/out", err_path = dir + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        // The files are opened before the chdir below, so a relative temporary folder is still
        // resolved from the caller's current folder.
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // _exit, unlike exit, skips the exit handlers and does not flush stdio buffers copied by
        // the fork, which would print the parent's pending text a second time.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (!extra_path.empty()) {
            const char* old = getenv("PATH");
            std::string p = extra_path + ":" + (old ? old : "");
            setenv("PATH", p.c_str(), 1);
        }
        // Runs after the redirection, the folder change and the PATH change, so anything it prints
        // to descriptors 1 and 2 lands in the result.
        if (in_child) in_child();
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // Returns only on failure; 127 is then the status, as a shell reports a command it cannot
        // find.
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal 9 gives 128 + 9 = 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    rmdir(dir.c_str());
    return r;
}

run_result run_lumaweave(const std::vector<std::string>& args, const std::string& cwd,
                         const std::string& extra_path) {
    std::vector<std::string> argv{LUMAWEAVE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, cwd, extra_path);
}

run_result run_lumaweave_env(const std::vector<std::string>& args, const std::string& cwd,
                             const std::string& extra_path, const std::vector<std::string>& env) {
    std::vector<std::string> argv{LUMAWEAVE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, cwd, extra_path, [&env] {
        // putenv keeps the pointer it gets instead of copying, so each entry needs storage of its
        // own; the copies vanish when the child's image is replaced.
        for (const std::string& e : env) putenv(strdup(e.c_str()));
    });
}

void make_sample_frame(const std::string& path, int seed, const std::vector<std::string>& opts) {
    std::vector<std::string> argv{LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--width", "400", "--height", "300",
                                  "--seed", std::to_string(seed)};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back(path);
    run_result r = run_program(argv);
    // A failed ASSERT returns from this helper only; the calling test carries on with its failure
    // recorded.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

void write_script(const std::string& path, const std::string& content) {
    write_file(path, content);
    chmod(path.c_str(), 0755);
}

// A file that cannot be opened gives "", the same as an empty one; process_alive relies on this
// for a process that is gone.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

long file_size(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return (long)st.st_size;
}

std::string prepend_path(const std::string& dir) {
    const char* old = getenv("PATH");
    std::string prev = old ? old : "";
    std::string p = dir + ":" + prev;
    setenv("PATH", p.c_str(), 1);
    return prev;
}

void set_path(const std::string& path) { setenv("PATH", path.c_str(), 1); }

bool have_program(const std::string& name) {
    // The name travels as $0 instead of being pasted into the script, so the shell does not
    // interpret spaces or quotes in it.
    run_result r = run_program({"sh", "-c", "command -v \"$0\" >/dev/null", name});
    return r.status == 0;
}

std::string program_path(const std::string& name) {
    std::string path = run_program({"sh", "-c", "command -v \"$0\"", name}).out;
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
}

bool process_alive(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    // The program name stands in parentheses and may itself hold spaces or ')', so the last ')' is
    // the one to count from. In "12 (sh) Z 1" it is at index 6 and the state letter at 8.
    size_t p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z';
}

bool process_ends(int pid) {
    // 250 rounds of 20 ms make the 5 s limit.
    for (int i = 0; i < 250 && process_alive(pid); i++) usleep(20000);
    return !process_alive(pid);
}

// Runs fn with the descriptor fd (and the stdio stream on it) going into a
// file; returns what was written there.
static std::string capture_fd(int fd_number, FILE* stream, const std::function<void()>& fn) {
    std::string dir = make_temp_dir("lwcap");
    std::string path = dir + "/out";
    // Text buffered before the call must go to the old destination, and text buffered by fn must
    // reach the file before the descriptor is put back, hence a flush on both sides.
    fflush(stream);
    int saved = dup(fd_number);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, fd_number);
    close(fd);
    fn();
    fflush(stream);
    dup2(saved, fd_number);
    close(saved);
    std::string text = read_file(path);
    unlink(path.c_str());
    rmdir(dir.c_str());
    return text;
}

std::string capture_stdout(const std::function<void()>& fn) { return capture_fd(1, stdout, fn); }

std::string capture_stderr(const std::function<void()>& fn) { return capture_fd(2, stderr, fn); }

// A last line without a newline still counts, an empty text has no lines, and "a\n\nb" gives three
// with an empty one in the middle.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines = split_lines(text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string masked_report(const std::string& out) {
    std::istringstream in(out);
    std::string line, kept;
    while (std::getline(in, line)) {
        if (line.rfind("Amaze took", 0) == 0) continue;
        // The four characters of ".lw-" and six random ones make the 10 that must fit in the line:
        // ".lw-Ab12Cd.x" becomes ".lw-XXXXXX.x". The search resumes one character on, so several
        // names in a line are masked.
        for (size_t at = line.find(".lw-"); at != std::string::npos && at + 10 <= line.size();
             at = line.find(".lw-", at + 1))
            line.replace(at + 4, 6, "XXXXXX");
        kept += line + "\n";
    }
    return kept;
}

// Five characters get 11 spaces; a text of 16 or more comes back unchanged, with no space added.
std::string pad16(const std::string& s) { return s.size() >= 16 ? s : s + std::string(16 - s.size(), ' '); }

std::vector<std::string> folder_entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void make_small_dng(const std::string& path, int white) {
    std::vector<uint16_t> frame(64 * 40);
    // The values run from 2048 to at most 5047; sample 100 gets 2048 + 3700 % 3000 = 2748. As 37
    // shares no factor with 3000, the 2560 samples all differ, so a misplaced one shows.
    for (size_t i = 0; i < frame.size(); i++) frame[i] = (uint16_t)(2048 + (i * 37) % 3000);
    ASSERT_TRUE(framegen_save_frame_dng(path.c_str(), frame.data(), 64, 40, 8, 4, 0, 2048, white));
}

std::vector<std::string> exiftool_tags(const std::string& file, const std::vector<std::string>& names) {
    // -f prints "-" for a missing tag instead of leaving its line out, which keeps the values in
    // step with the names.
    std::vector<std::string> argv{"exiftool", "-s3", "-f"};
    for (const auto& n : names) argv.push_back("-" + n);
    argv.insert(argv.end(), {"--", file});
    run_result r = run_program(argv);
    std::vector<std::string> values;
    size_t start = 0;
    for (size_t i = 0; i < r.out.size(); i++) {
        // A value ends at its newline, so an empty one is kept as "" and text after the last
        // newline is dropped.
        if (r.out[i] != '\n') continue;
        values.push_back(r.out.substr(start, i - start));
        start = i + 1;
    }
    return values;
}

void exiftool_write(const std::string& file, const std::vector<std::string>& assignments) {
    std::vector<std::string> argv{"exiftool"};
    argv.insert(argv.end(), assignments.begin(), assignments.end());
    // -overwrite_original keeps exiftool from leaving a backup copy beside the file, which would
    // show up in folder listings.
    argv.insert(argv.end(), {"-overwrite_original", "-q", "--", file});
    ASSERT_EQ(run_program(argv).status, 0);
}
