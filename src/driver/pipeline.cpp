/*
 * Runs one work function on its own thread while the caller carries on, then puts the output of
 * both in order. The worker's report goes to a memory stream; with a hold, descriptor 1 points at
 * a memory file meanwhile. Finishing joins the thread, prints the report, then replays the held
 * output.
 */
#include "driver/pipeline.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/report.h"
#include "raw/process.h"

namespace {

void* step_main(void* arg) {
    background_step* step = (background_step*)arg;
    report_set_stream(step->stream);
    step->work(step->arg);
    fflush(step->stream);
    report_set_stream(nullptr);
    return nullptr;
}

// Standard output goes into a memory file until release_stdout.
bool hold_stdout(background_step* step) {
    // Text already buffered must reach the real output now, or it would land in the memory file
    // and come out after the report.
    fflush(stdout);
    int held = memfd_create("held-report", MFD_CLOEXEC);
    if (held < 0) return false;
    // The copy takes a descriptor from 3 up, so it never fills a closed standard stream's slot.
    int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 || dup2(held, STDOUT_FILENO) < 0) {
        if (saved >= 0) close(saved);
        close(held);
        return false;
    }
    step->saved_stdout = saved;
    step->held = held;
    return true;
}

void release_stdout(background_step* step, bool print) {
    // Buffered text belongs in the memory file, so it is flushed before descriptor 1 is switched
    // back.
    fflush(stdout);
    dup2(step->saved_stdout, STDOUT_FILENO);
    close(step->saved_stdout);
    step->saved_stdout = -1;
    if (print && step->report_size) fwrite(step->report, 1, step->report_size, stdout);
    copy_held_output(step->held, stdout);
    fflush(stdout);
    close(step->held);
    step->held = -1;
}

}  // namespace

bool background_start(background_step* step, void (*work)(void*), void* arg, bool hold) {
    step->work = work;
    step->arg = arg;
    step->report = nullptr;
    step->report_size = 0;
    step->stream = open_memstream(&step->report, &step->report_size);
    if (!step->stream) return false;
    step->hold = hold && hold_stdout(step);
    if (hold && !step->hold) {
        fclose(step->stream);
        free(step->report);
        return false;
    }
    if (pthread_create(&step->thread, nullptr, step_main, step) != 0) {
        if (step->hold) release_stdout(step, false);
        fclose(step->stream);
        free(step->report);
        step->hold = false;
        return false;
    }
    step->running = true;
    return true;
}

void background_join(background_step* step) {
    // A thread may be joined only once; the flag lets background_finish follow an earlier join.
    if (!step->running || step->joined) return;
    pthread_join(step->thread, nullptr);
    step->joined = true;
}

void background_finish(background_step* step, bool print) {
    if (!step->running) return;
    background_join(step);
    step->running = false;
    step->joined = false;
    // Closing the stream settles report and report_size, so it comes before printing and freeing.
    fclose(step->stream);
    step->stream = nullptr;
    if (step->hold) {
        release_stdout(step, print);
    } else if (print && step->report_size) {
        fwrite(step->report, 1, step->report_size, stdout);
    }
    step->hold = false;
    free(step->report);
    step->report = nullptr;
    step->report_size = 0;
}
