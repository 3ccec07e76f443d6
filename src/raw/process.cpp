#include "raw/process.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

static int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return decode_status(status);
}

// Spawns argv with the given descriptor as its standard output (-1: inherit).
static int spawn_with_stdout(const char* const* argv, int out_fd, int close_fd, pid_t* pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out_fd);
    }
    if (close_fd >= 0) posix_spawn_file_actions_addclose(&actions, close_fd);
    // Our own buffered report must come out before anything the child prints.
    fflush(stdout);
    fflush(stderr);
    int rc = posix_spawnp(pid, argv[0], &actions, nullptr, (char* const*)argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
}

int process_open_read(const char* const* argv, process_pipe* p) {
    p->pid = -1;
    p->out = nullptr;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    pid_t pid;
    if (!spawn_with_stdout(argv, fds[1], fds[0], &pid)) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    close(fds[1]);
    p->out = fdopen(fds[0], "rb");
    if (!p->out) {
        close(fds[0]);
        wait_for(pid);
        return 0;
    }
    p->pid = pid;
    return 1;
}

int process_close(process_pipe* p) {
    if (p->out) fclose(p->out);
    p->out = nullptr;
    int status = p->pid > 0 ? wait_for(p->pid) : -1;
    p->pid = -1;
    return status;
}

int process_run(const char* const* argv) {
    pid_t pid;
    if (!spawn_with_stdout(argv, -1, -1, &pid)) return -1;
    return wait_for(pid);
}

int process_run_to_file(const char* const* argv, const char* out_path) {
    int fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    pid_t pid;
    int ok = spawn_with_stdout(argv, fd, -1, &pid);
    close(fd);
    if (!ok) return -1;
    return wait_for(pid);
}

int run_shell_command(const char* command) {
    fflush(stdout);
    fflush(stderr);
    return system(command);
}
