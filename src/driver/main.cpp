// lumaweave: blends the two ISO settings interleaved on the sensor into one
// high-dynamic-range DNG. main() is the table of contents of a conversion:
// the stage calls in pipeline order, each gated by its option.
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fatal.h"
#include "core/image_memory.h"
#include "core/parallel.h"
#include "core/report.h"
#include "core/run_files.h"
#include "core/stage_context.h"
#include "bridges/adobedng_bridge.h"
#include "bridges/exiftool_bridge.h"
#include "bridges/exiftool_run.h"
#include "bridges/exiftool_wb.h"
#include "bridges/metadata.h"
#include "bridges/original_raw.h"
#include "dng/dng.h"
#include "dng/dng_levels.h"
#include "dng/soft_film.h"
#include "dng/white_balance.h"
#include "driver/arguments.h"
#include "driver/batch.h"
#include "driver/batch_report.h"
#include "driver/convert.h"
#include "driver/diagnostics.h"
#include "driver/file_safety.h"
#include "driver/help.h"
#include "driver/lanes.h"
#include "driver/options.h"
#include "driver/pipeline.h"
#include "driver/progress.h"
#include "driver/stop_signals.h"
#include "raw/bit_depth.h"
#include "raw/camera_tables.h"
#include "raw/decode.h"
#include "raw/files.h"
#include "raw/process.h"
#include "raw/raw.h"
#include "reconstruct/reconstruct.h"
#include "reconstruct/stage_images.h"

// Output and extracted-raw names live in 1000-byte buffers; longer names are
// refused rather than cut, so that a name never maps onto another file.
enum { name_capacity = 1000 };

static int ends_with(const char* s, const char* suffix) {
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && strcmp(s + n - m, suffix) == 0;
}

// Colour code at (x, y) of the decoded frame, whose origin is red (RGGB) or
// green on a green/blue row (GBRG).
static int frame_color(int rggb, int x, int y) {
    if (!rggb) y += 1;
    if ((y & 1) == 0) return (x & 1) ? 1 : 0;
    return (x & 1) ? 2 : 1;
}

// Readers take CFAPattern relative to the active area's top-left corner.
static void set_cfa_at_active_origin(raw_info_record* raw, int rggb) {
    int x1 = raw->active_area.x1, y1 = raw->active_area.y1;
    raw->cfa_pattern[0] = (uint8_t)frame_color(rggb, x1, y1);
    raw->cfa_pattern[1] = (uint8_t)frame_color(rggb, x1 + 1, y1);
    raw->cfa_pattern[2] = (uint8_t)frame_color(rggb, x1, y1 + 1);
    raw->cfa_pattern[3] = (uint8_t)frame_color(rggb, x1 + 1, y1 + 1);
}

static void restore_rggb(raw_info_record* raw) {
    static const uint8_t rggb[4] = {0, 1, 1, 2};
    memcpy(raw->cfa_pattern, rggb, 4);
}

// What became of one named file. Rejected frames (not interlaced, not
// readable by dcraw) and skipped outputs are not failures.
enum file_result { file_converted, file_passed, file_failed, file_pending };

static double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The record of the file being converted, for the closing summary and the
// machine-readable report.
// Per thread: each lane converts its own file.
static thread_local file_record* current_record = nullptr;
static thread_local double current_start = 0;

static void settle_pending();
static file_result failed(const char* arg, const char* reason) {
    settle_pending();
    note_failure(arg, reason);
    if (current_record) {
        current_record->status = "failed";
        current_record->reason = reason;
    }
    return file_failed;
}

// A file left as it was without a failure: rejected (status "not converted")
// or kept by an overwrite rule ("skipped"), listed at the end with why.
static file_result passed(const char* arg, const char* reason, const char* status = "not converted") {
    note_not_converted(arg, reason);
    if (current_record) {
        current_record->status = status;
        current_record->reason = reason;
    }
    return file_passed;
}

// One line for a failed step, with the file name as label.
static file_result failed_line(const char* arg, const char* label, const char* reason) {
    report_printf("%-16s: %s\n", label, reason);
    return failed(arg, reason);
}

// The reason of a failed write, with what the system said.
static std::string write_error(int err) { return std::string("could not write (") + strerror(err) + ")"; }

// An existing output that carries an embedded original raw file whose own
// file is gone (moved in by --embed-original) holds the only copy of that
// raw file: replacing it with the conversion of another input would lose
// it. The original's file is the input itself (converting it again), or a
// file beside the output under its stored name or where a rebuild would
// extract it.
static const char only_original[] = "holds the only copy of an embedded original raw file, nothing replaced";
static bool holds_only_original(const char* output, const char* input) {
    std::string stored;
    if (path_kind_of(output) != path_regular || !dng_original_raw_name(output, &stored)) return false;
    stored = base_name(stored);
    if (!stored.empty() && stored == base_name(input)) return false;
    std::string out = output;
    std::string folder = out.substr(0, out.size() - base_name(out).size());
    if (!stored.empty() && path_kind_of((folder + stored).c_str()) != path_missing) return false;
    return path_kind_of(with_extension(output, "CR2").c_str()) == path_missing;
}

// A temporary file beside name, ".lw-XXXXXX.DNG" appended, listed for
// removal should the run be stopped. Empty on failure.
static std::string make_temp_beside(const char* name) {
    std::string temp = std::string(name) + ".lw-XXXXXX.DNG";
    if (run_temp_make(&temp, 4)) return temp;
    if (run_stopping()) return "";
    // No room for the suffix in the name: a short one in the same folder.
    const char* slash = strrchr(name, '/');
    temp = std::string(name, slash ? (size_t)(slash - name) + 1 : 0) + ".lumaweave-XXXXXX.DNG";
    if (run_temp_make(&temp, 4)) return temp;
    return "";
}

// Puts the file's content on the disk (errno set when it fails).
static int sync_to_disk(const char* name) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    int ok = fsync(fd) == 0;
    int err = errno;
    close(fd);
    errno = err;
    return ok;
}

// Removes a temporary DNG and what a stopped exiftool or compressor left
// beside it.
static void discard_temp(const std::string& temp) {
    unlink(temp.c_str());
    unlink((temp + "_exiftool_tmp").c_str());
    unlink((temp + "_original").c_str());
    unlink((temp + ".DNG").c_str());
    run_temp_forget(temp.c_str());
}

// A file's steps after its DNG is written beside its name: the metadata
// copy (and, for a rebuild, the user's metadata of the old DNG),
// compression, the embedded original, the rename onto the name and the
// removal of the original raw file. In a batch they run beside the next
// file's conversion (see driver/pipeline.h); they print through report_out()
// and leave the failure to the driver to note in the file's turn.
struct output_tail {
    std::string arg, input, output, temp;
    std::string backup;      // metadata backup of the DNG being rebuilt, or empty
    bool extracted = false;  // input is the original extracted from the DNG
    int compress = 0, embed_original = 0, move = 0;
    int32_t black_level = 0, white_level = 0;  // the levels the DNG was written with
    int index = 0;                             // index among the inputs
    // The metadata copy when it was made beside the stages: its result and
    // the report lines it held back for its turn.
    bool copied = false;
    metadata_copy_record copy = {};
    std::string copy_lines;
    int copy_timeouts = 0;                     // programs it stopped at the time limit
    int lock_fd = -1;                          // the run's hold on the input
    file_result result = file_pending;
    std::string failure;
    file_record record;                        // its report record, completed in its turn
    double start = 0, end = 0;                 // when the file began and its last step ended
};

// Every step runs on the temporary; the name is taken only when all of them
// worked, so that a failure (or a kill at any moment) leaves whatever stood
// under the name before.
static void finish_steps(output_tail* t) {
    int timeouts = process_timeouts();
    const char* input = t->input.c_str();
    const char* output = t->output.c_str();
    const char* temp = t->temp.c_str();
    auto fail = [t](const std::string& reason) {
        discard_temp(t->temp);
        t->result = file_failed;
        t->failure = reason;
    };
    auto fail_line = [t, output, &fail](const std::string& reason) {
        fprintf(report_out(), "%-16s: %s\n", output, reason.c_str());
        fail(reason);
    };
    auto timed_out = [&] { return process_timeouts() != timeouts || t->copy_timeouts != 0; };
    if (t->copied)
        copy_tags_from_source_replay(&t->copy, t->copy_lines.data(), t->copy_lines.size());
    else
        copy_tags_from_source_into(input, temp, output);
    if (!t->backup.empty() && !dng_restore_metadata_into(temp, output, t->backup.c_str())) {
        if (timed_out()) return fail("an outside program did not finish in time");
        return fail("could not restore its metadata; the DNG is left as it was");
    }
    int compressed = 1;
    if (t->compress) compressed = dng_compress(temp, t->compress - 1);
    int in_place = strcmp(input, output) == 0;
    // The copy is compared with the input itself (for a DNG converted in
    // place, the old file), here and again under the final name before the
    // raw file is deleted.
    if (t->embed_original && !embed_original_raw_into(temp, output, input, in_place ? 0 : t->move)) {
        if (timed_out()) return fail("an outside program did not finish in time");
        return fail(t->extracted ? "could not embed the original raw file; the DNG is left as it was"
                                 : "could not embed the original raw file; nothing replaced");
    }
    if (timed_out()) return fail("an outside program did not finish in time");
    // A step whose program was stopped with the run did not do its work.
    if (run_stopping()) run_wait_for_stop();
    if (path_kind_of(temp) != path_regular) {
        // The compressor could not put it back.
        return fail_line("the new file was lost during compression, nothing replaced");
    }
    if (!sync_to_disk(temp)) return fail_line(write_error(errno));
    // Checked again just before the name is taken: another run may have
    // moved an original into the output meanwhile. The folder's hold keeps
    // the check, the rename and the removal of a moved original together,
    // so that no other run replaces the output between them.
    folder_hold hold(output);
    if (!in_place && t->arg != t->output && holds_only_original(output, input)) {
        fprintf(report_out(), "%-16s: %s\n", output, only_original);
        return fail(t->output + " " + only_original);
    }
    if (rename(temp, output) != 0) return fail_line(write_error(errno));
    run_temp_forget(temp);
    t->result = file_converted;
    if (!t->backup.empty()) {
        unlink(t->backup.c_str());
        run_temp_forget(t->backup.c_str());
    }
    if (!compressed) {
        t->result = file_failed;
        t->failure = "could not be compressed; kept uncompressed";
    }
    if (t->embed_original && t->move && !in_place && !remove_embedded_original(output, input)) {
        t->result = file_failed;
        t->failure = "could not verify the embedded original; it was kept";
    }
}

static void finish_output(output_tail* t) {
    finish_steps(t);
    // A failure caused by a stop leaves the DNG as it was, original and
    // metadata inside: its backup and extracted original stay listed, for
    // the stop to remove.
    bool stopped = t->result == file_failed && run_stopping();
    // A backup that could not be applied is kept (and named) for the user.
    if (t->result == file_failed && !t->backup.empty() && !stopped) run_temp_forget(t->backup.c_str());
    // An extracted original that stays (kept by --embed-original-copy, or
    // after a failure) is the user's again.
    if (t->extracted && !stopped) run_temp_forget(t->input.c_str());
    if (t->lock_fd >= 0) close(t->lock_fd);
    t->lock_fd = -1;
}

static void finish_output_work(void* arg) {
    output_tail* t = (output_tail*)arg;
    finish_output(t);
    t->end = seconds_now();
}

// Completes a file's record with its outcome and hands it to the report.
static void file_ended(file_record* r, file_result result, double start, double end) {
    if (result == file_converted) {
        r->status = "converted";
        r->reason.clear();
    }
    r->seconds = end - start;
    batch_report_file(*r);
}

// Converted files for the level equalisation, in command-line order.
static void record_converted(batch_record* batch, int index, int32_t black, int32_t white) {
    batch->arg_index[batch->count] = index;
    batch->black_level[batch->count] = black;
    batch->white_level[batch->count] = white;
    batch->count++;
}

// The last steps of the previous file while they run beside this one.
struct pending_output {
    background_step step;
    output_tail tail;
    batch_record* batch;
};

// Waits for the previous file's last steps, prints their lines and what
// was held back after them, and notes their outcome in file order. Called
// before anything of a later file is noted, and at every way out.
static thread_local pending_output* pending = nullptr;
// The main thread's, for a run that ends on another thread (a fatal error
// inside a stage's loop): taken at start-up, on the main thread.
static pending_output** const main_pending = &pending;
static void settle_pending_of(pending_output* pending) {
    if (!pending || !pending->step.running) return;
    background_finish(&pending->step);
    output_tail& t = pending->tail;
    if (t.result == file_failed) {
        note_failure(t.arg.c_str(), t.failure.c_str());
        t.record.status = "failed";
        t.record.reason = t.failure;
    }
    if (t.result == file_converted) record_converted(pending->batch, t.index, t.black_level, t.white_level);
    file_ended(&t.record, t.result, t.start, t.end);
}
static void settle_pending() { settle_pending_of(pending); }
static void settle_pending_at_exit() {
    pending_output* p = pending ? pending : *main_pending;
    // A run ended by the background thread itself cannot wait for it.
    if (p && p->step.running && pthread_equal(pthread_self(), p->step.thread)) return;
    settle_pending_of(p);
}

// What a file was when its decode ahead began: the stream of a file
// replaced since (converted in place by another run, say) is not that
// file's.
struct file_identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime, ctime;
};

static bool identity_of(const char* name, file_identity* id) {
    struct stat st;
    if (stat(name, &st) != 0) return false;
    *id = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return true;
}

static bool same_identity(const file_identity& a, const file_identity& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
           a.ctime.tv_nsec == b.ctime.tv_nsec;
}

// The next file's decode, started while this file is processed: dcraw
// spends most of its run decoding before it writes the first sample.
// Its camera facts are asked for beside it as well, so that the file does
// not wait for the keeper while the previous file's metadata copy holds it.
struct decode_ahead {
    int index;  // 1 + the index among the inputs it was started for; 0: none
    file_identity file;  // the input as the decode found it
    dcraw_samples samples;
    background_step id_step;
    const char* id_name;
    camera_facts camera;
    int id_timeouts;  // programs of the id query stopped at the time limit
    // A DNG's answer to whether it holds an original, asked beside the
    // camera id; known only when exiftool gave it cleanly.
    bool original_known;
    int has_original;
};

static void ask_camera_facts(void* arg) {
    decode_ahead* ahead = (decode_ahead*)arg;
    if (ends_with(ahead->id_name, ".DNG"))
        ahead->original_known = dng_has_original_raw_ahead(ahead->id_name, &ahead->has_original);
    read_camera_facts(ahead->id_name, &ahead->camera);
    ahead->id_timeouts = process_timeouts();
}

// Whether the DNG of input i holds an original: the answer asked ahead when
// the decode ahead is this file's (`current`: the file is still the one it
// opened), else asked now.
static int holds_original(decode_ahead* ahead, bool current, const char* name) {
    if (current && ahead->id_step.running) {
        background_join(&ahead->id_step);
        if (ahead->original_known) return ahead->has_original;
    }
    return dng_has_original_raw(name);
}

// Whether the decode ahead is input i's, of the file as it stands now.
static bool ahead_is_current(const decode_ahead* ahead, int i, const char* name) {
    file_identity now;
    return ahead->index == i + 1 && identity_of(name, &now) && same_identity(now, ahead->file);
}

static void drop_ahead(decode_ahead* ahead) {
    if (ahead->index) {
        dcraw_samples_discard(&ahead->samples);
        background_finish(&ahead->id_step, false);
    }
    ahead->index = 0;
}

// The camera facts of the file decoded ahead, with what asking for them
// printed; asked again in turn when that query ran out of time, so that the
// file fails as it would have.
static void take_camera_facts(decode_ahead* ahead, const char* input, camera_facts* camera) {
    if (!ahead->id_step.running) return read_camera_facts(input, camera);
    background_join(&ahead->id_step);
    background_finish(&ahead->id_step, ahead->id_timeouts == 0);
    if (ahead->id_timeouts == 0)
        *camera = ahead->camera;
    else
        read_camera_facts(input, camera);
}

// A decode that no file will read does not outlive the run, whichever way
// the run ends.
static thread_local decode_ahead* running_ahead = nullptr;
static decode_ahead** const main_running_ahead = &running_ahead;  // as main_pending
static void drop_ahead_at_exit() {
    decode_ahead* a = running_ahead ? running_ahead : *main_running_ahead;
    if (a) drop_ahead(a);
}

// A file's metadata copy made beside its stages: once the analysis has
// found the frame interlaced, the DNG is written with its samples and late
// values reserved (dng/dng.h), and the kept exiftool copies the input's
// metadata into it on a thread of its own, its report lines held for the
// copy's turn in the last steps. A file that ends before its DNG is written
// drops the copy and its temporary.
struct copy_ahead {
    bool started = false;
    background_step step;
    std::string input, temp, shown;
    dng_skeleton skeleton;
    metadata_copy_record copy = {};
    int timeouts = 0;

    ~copy_ahead() { drop(); }
    void drop() {
        if (!started) return;
        background_finish(&step, false);
        discard_temp(temp);
        started = false;
    }
};

static void copy_ahead_work(void* arg) {
    copy_ahead* a = (copy_ahead*)arg;
    copy_tags_from_source_ahead(a->input.c_str(), a->temp.c_str(), a->shown.c_str(), &a->copy);
    a->timeouts = process_timeouts();
}

// A run that ends meanwhile (a fatal error, a diagnostic exit) waits for the
// copy and removes its temporary.
static thread_local copy_ahead* running_copy = nullptr;
static copy_ahead** const main_running_copy = &running_copy;  // as main_pending
static void drop_copy_at_exit() {
    copy_ahead* c = running_copy ? running_copy : *main_running_copy;
    if (c) c->drop();
}

// Starts the copy of input into a new temporary beside output, for a frame
// of the given sizes; nothing when there is one thread (files strictly one
// after the other, one step at a time) or the temporary cannot be written.
static void start_copy_ahead(const char* input, const char* output, const raw_info_record* raw,
                             const dcraw_size* size, const dng_metadata_record* meta, copy_ahead* a) {
    if (parallel_threads() == 1) return;
    raw_info_record r = *raw;
    set_frame_geometry(&r, nullptr, size->full_width, size->full_height, size->full_width - size->output_width,
                       size->full_height - size->output_height);
    a->temp = make_temp_beside(output);
    if (a->temp.empty()) return;
    if (!save_dng_skeleton(a->temp.c_str(), &r, meta, &a->skeleton)) {
        discard_temp(a->temp);
        return;
    }
    a->input = input;
    a->shown = output;
    if (!background_start(&a->step, copy_ahead_work, a, false)) {
        discard_temp(a->temp);
        return;
    }
    a->started = true;
}

// The DNG of a file whose copy ran ahead: its second phase, after the copy
// has ended. What the copy printed and found goes to the last steps, unless
// the file had to be written whole again (its metadata is then copied in
// the last steps as without the copy ahead).
static int finish_copy_ahead(copy_ahead* a, raw_info_record* raw, const dng_metadata_record* meta,
                             output_tail* tail) {
    background_join(&a->step);
    int rewritten = 0;
    int ok = save_dng_into_skeleton(a->temp.c_str(), raw, meta, &a->skeleton, &rewritten);
    int err = errno;
    if (ok && !rewritten && a->copy.taken) {
        tail->copied = true;
        tail->copy = a->copy;
        tail->copy_lines.assign(a->step.report ? a->step.report : "", a->step.report_size);
        tail->copy_timeouts = a->timeouts;
    }
    background_finish(&a->step, false);
    a->started = false;
    errno = err;
    return ok;
}

// The inputs of the run and where their outputs go.
struct run_inputs {
    const std::vector<std::string>* names;
    const std::string* out_dir;  // empty: beside each input
    int stride;                  // from one file of a lane to its next (the lane count)
};

// Starts the decode of the input after input i (on its lane) when its conversion will
// surely begin with it: a readable, unrefused file whose output is free or
// a regular file to overwrite. A DNG that may hold an original, which its
// turn extracts first, is left out. Changes the output of nothing: a stream
// that turns out unwanted (the file holds an original after all, or is no
// longer the file the decode read) is dropped unread, and its messages with
// it.
static void start_next_decode(const run_inputs& run, int i, const output_plan* plan, const options_record& opt,
                              decode_ahead* ahead) {
    drop_ahead(ahead);
    if (parallel_threads() == 1) return;  // one thread asked for: one file at a time
    int j = i + run.stride;
    if (j >= (int)run.names->size()) return;
    const char* name = (*run.names)[j].c_str();
    size_t len = strlen(name);
    if (len < 3 || len >= name_capacity) return;
    if (!plan->refusal[j].empty() || !input_problem(name).empty()) return;
    if (ends_with(name, ".DNG") && dng_may_hold_original_raw(name)) return;
    std::string output = output_name_for(name, "DNG", *run.out_dir);
    if (output.size() >= name_capacity) return;
    path_kind kind = path_kind_of(output.c_str());
    if (kind != path_missing && kind != path_regular) return;
    if (opt.skip_existing && kind == path_regular) return;
    if (!identity_of(name, &ahead->file) || !dcraw_samples_start(name, &ahead->samples, 1)) return;
    ahead->index = j + 1;
    ahead->id_name = name;
    ahead->id_timeouts = 0;
    ahead->original_known = false;
    ahead->has_original = 0;
    background_start(&ahead->id_step, ask_camera_facts, ahead, false);
}

static file_result convert_locked(const run_inputs& run, int i, const output_plan* plan, stage_context* ctx,
                                  decode_ahead* ahead, int* lock_fd);

static file_result convert_file(const run_inputs& run, int i, const output_plan* plan, stage_context* ctx,
                                decode_ahead* ahead) {
    const char* arg = (*run.names)[i].c_str();
    report_printf("\nInput file      : %s\n", arg);

    size_t len = strlen(arg);
    if (len < 3) {
        report_printf("File name too short, skipping\n");
        return failed(arg, "file name too short");
    }
    if (len >= name_capacity) {
        report_printf("File name too long, skipping\n");
        return failed(arg, "file name too long");
    }
    // Refused as planned before the run began, whatever an earlier file's
    // conversion did to it meanwhile (moved into its DNG, for one).
    if (!plan->refusal[i].empty()) {
        report_printf("Refused         : %s\n", plan->refusal[i].c_str());
        return failed(arg, plan->refusal[i].c_str());
    }
    std::string problem = input_problem(arg);
    if (!problem.empty()) {
        report_printf("%s\n", problem.c_str());
        return failed(arg, problem.c_str());
    }
    // One run at a time converts a file: a second one would delete or
    // replace what the first is still working on.
    int lock_fd = -1;
    std::string busy = lock_input(arg, &lock_fd);
    if (!busy.empty()) {
        report_printf("%s\n", busy.c_str());
        return failed(arg, busy.c_str());
    }
    file_result result = convert_locked(run, i, plan, ctx, ahead, &lock_fd);
    if (lock_fd >= 0) close(lock_fd);
    return result;
}

static file_result convert_locked(const run_inputs& run, int i, const output_plan* plan, stage_context* ctx,
                                  decode_ahead* ahead, int* lock_fd) {
    const options_record& opt = *ctx->options;
    raw_info_record* raw = &ctx->frame->raw;
    const char* arg = (*run.names)[i].c_str();
    const std::string& out_dir = *run.out_dir;
    int timeouts = process_timeouts();

    // With an output folder every derived name lies in it; a name it makes
    // too long is refused as a long input name is.
    std::string output_path = output_name_for(arg, "DNG", out_dir);
    if (output_path.size() >= name_capacity) {
        report_printf("File name too long, skipping\n");
        return failed(arg, "file name too long");
    }
    if (current_record) current_record->output = output_path;

    char extracted[name_capacity] = "";
    const char* input = arg;
    const bool ahead_current = ahead_is_current(ahead, i, arg);
    if (ends_with(arg, ".DNG") && holds_original(ahead, ahead_current, arg)) {
        char raw_name[name_capacity];
        std::string raw_path = output_name_for(arg, "CR2", out_dir);
        memcpy(raw_name, raw_path.c_str(), raw_path.size() + 1);
        if (path_kind_of(raw_name) != path_missing || is_file(raw_name)) {
            // An overwrite rule: nothing is touched, the batch goes on.
            report_printf("Already exists  : %s (error)\n", raw_name);
            return passed(arg, (raw_path + ": already exists (error)").c_str(), "skipped");
        }
        // Removed again if the run is stopped before its DNG is rebuilt.
        run_temp_adopt(raw_name);
        if (!extract_original_raw(arg, raw_name)) {
            run_temp_forget(raw_name);
            return failed(arg, "could not extract the original raw file");
        }
        memcpy(extracted, raw_name, strlen(raw_name) + 1);
        input = extracted;
    }
    // A rebuild that fails before its last steps keeps its extracted
    // original (the user's again, as the DNG stays as it was); one ended by
    // a stop leaves it listed, for the stop to remove.
    struct keep_extracted {
        const char* name;
        ~keep_extracted() {
            if (name && name[0] && !run_stopping()) run_temp_forget(name);
        }
    } keep{extracted};
    if (process_timeouts() != timeouts) return failed(arg, "an outside program did not finish in time");

    char output[name_capacity];
    memcpy(output, output_path.c_str(), output_path.size() + 1);
    // A DNG rebuilt into another folder leaves the source DNG as it is: its
    // metadata is read from it, the new file is the one in the folder.
    const char* metadata_source = !out_dir.empty() && extracted[0] ? arg : output;

    // exiftool given a folder rewrites every file inside it.
    path_kind output_kind = path_kind_of(output);
    if (output_kind == path_folder) return failed_line(arg, output, "is a folder, nothing written");
    if (output_kind == path_other) return failed_line(arg, output, "is not a regular file, nothing written");

    if (opt.skip_existing && !extracted[0] && is_file(output)) {
        report_printf("Already exists  : %s (skipping)\n", output);
        return passed(arg, "already exists (skipping)", "skipped");
    }
    if (strcmp(arg, output) != 0 && holds_only_original(output, input)) {
        report_printf("%-16s: %s\n", output, only_original);
        return failed(arg, (std::string(output) + " " + only_original).c_str());
    }

    // The size query, the samples and the camera id all run at once.
    process_pipe query;
    dcraw_query_start(input, &query);
    dcraw_samples samples;
    camera_facts camera;
    if (ahead_current && !extracted[0]) {
        samples = ahead->samples;
        ahead->index = 0;
        take_camera_facts(ahead, input, &camera);
    } else {
        drop_ahead(ahead);
        dcraw_samples_start(input, &samples, 0);
        read_camera_facts(input, &camera);
    }
    set_camera_colors(&camera, raw, &ctx->frame->color);
    dcraw_size size;
    std::string dcraw_failure;
    int have_size = dcraw_query_finish(&query, &size, &dcraw_failure);
    if (process_timeouts() != timeouts || !have_size) dcraw_samples_discard(&samples);
    if (process_timeouts() != timeouts) return failed(arg, "an outside program did not finish in time");
    if (!dcraw_failure.empty()) return failed(arg, dcraw_failure.c_str());
    if (!have_size) return passed(arg, size.problem ? size.problem : "dcraw could not open this file");
    // Beside other files, this frame's reconstruction waits for room in the
    // budget (its reading and analysis go ahead).
    struct budget_hold {
        long long taken = 0;
        ~budget_hold() { lane_budget_give(taken); }
    } frame_pixels;
    uint16_t* frame16 = dcraw_samples_read(&samples, &size, raw, input, &dcraw_failure);
    if (process_timeouts() != timeouts) return failed(arg, "an outside program did not finish in time");
    if (!dcraw_failure.empty()) return failed(arg, dcraw_failure.c_str());
    if (!frame16) return passed(arg, "dcraw output is not a valid PGM file");
    scale_to_14_bits(raw, camera_bit_depth(&camera));
    start_next_decode(run, i, plan, opt, ahead);
    restore_rggb(raw);

    analysis_state analysis;
    if (!analyse_frame(ctx, &analysis)) {
        if (analysis.working) {
            free_stage_images(&ctx->frame->images);
            image_free(analysis.working);
        }
        image_free(frame16);
        return passed(arg, ctx->frame->facts.rejection);
    }
    // An interlaced-ISO frame, so it will be written: its metadata copy can
    // begin.
    copy_ahead ahead_copy;
    running_copy = &ahead_copy;
    struct forget_copy {
        ~forget_copy() { running_copy = nullptr; }
    } forget;
    start_copy_ahead(input, output, raw, &size, &ctx->frame->dng, &ahead_copy);
    int rggb = analysis.rggb;
    int32_t* working = analysis.working;
    // The hot/cold pixel fix reads and writes the working image alone: it
    // runs before the wait as well.
    fix_bad_pixels(ctx);
    frame_pixels.taken = lane_budget_take((long long)size.full_width * size.full_height);
    fill_missing_exposure(ctx);
    final_output_record final_output = blend_exposures(ctx, analysis.samples16);
    // The stage images are read by the blends alone. Without them the frame
    // holds its working image and 16-bit samples: the next frame's
    // reconstruction may begin beside its white balance, curve and writing.
    free_stage_images(&ctx->frame->images);
    lane_budget_give(frame_pixels.taken);
    frame_pixels.taken = 0;
    // A DNG frame's own neutral, read before the choice so that it drives
    // the report and the soft-film curve too.
    camera_gains neutral = {};
    if (opt.exif_wb) neutral.valid = read_as_shot_neutral(input, &neutral.red, &neutral.blue);
    wb_multipliers wb = choose_white_balance(ctx, neutral);
    soft_film_curve(ctx, final_output.working20, final_output.black20, final_output.white20, wb);

    // Output sequence.
    if (!rggb) undo_gbrg_shift(raw);
    image_free(working);
    reverse_bytes_order(raw->buffer, raw->frame_size);
    if (opt.exif_wb && !neutral.valid)
        white_balance_from_exif(&opt, input, read_white_balance, &ctx->frame->dng, &ctx->frame->facts);
    char backup[name_capacity + 64] = "";
    if (extracted[0] && !dng_backup_metadata(metadata_source, backup, sizeof backup, output)) {
        // Without the backup the rebuild would lose the user's metadata.
        restore_rggb(raw);
        image_free(frame16);
        raw->buffer = nullptr;
        return failed(arg, "could not back up its metadata; the DNG is left as it was");
    }
    report_printf("Output file     : %s %s\n", output, is_file(output) ? "(already exists, overwriting)" : "");

    set_cfa_at_active_origin(raw, rggb);
    int move = opt.embed_original == 2 ? 0 : 1;

    // Every output is finished beside its name, metadata, compression and
    // embedded original included, and only then takes the name: a failure
    // leaves an earlier file of that name (the input itself, for a DNG
    // converted in place, or the DNG being rebuilt) untouched.
    // Synced only once finished, before it takes the name.
    output_tail tail;
    std::string temp;
    int ok;
    if (ahead_copy.started) {
        temp = ahead_copy.temp;
        ok = finish_copy_ahead(&ahead_copy, raw, &ctx->frame->dng, &tail);
    } else {
        temp = make_temp_beside(output);
        ok = !temp.empty() && save_dng(temp.c_str(), raw, &ctx->frame->dng, 0);
    }
    int err = errno;
    restore_rggb(raw);
    image_free(frame16);
    raw->buffer = nullptr;
    if (!ok) {
        if (!temp.empty()) discard_temp(temp);
        if (backup[0]) {
            unlink(backup);
            run_temp_forget(backup);
        }
        std::string why = write_error(err);
        return failed_line(arg, output, why.c_str());
    }
    tail.arg = arg;
    tail.input = input;
    tail.output = output;
    tail.temp = temp;
    tail.backup = backup;
    tail.extracted = extracted[0] != 0;
    tail.compress = opt.compress;
    tail.embed_original = opt.embed_original || extracted[0];
    tail.move = move;
    tail.lock_fd = *lock_fd;
    *lock_fd = -1;  // held by the last steps until they end
    tail.black_level = raw->black_level;
    tail.white_level = raw->white_level;
    tail.index = i;
    keep.name = nullptr;  // the last steps decide what becomes of it
    // Beside the next file when there is one and more than one thread.
    settle_pending();
    bool later_file = i + 1 < (int)run.names->size();
    if (later_file && parallel_threads() > 1 && current_record && pending) {
        pending->tail = tail;
        pending->tail.record = *current_record;
        pending->tail.record.facts = ctx->frame->facts;
        pending->tail.record.has_levels = 1;
        pending->tail.record.black_level = raw->black_level;
        pending->tail.record.white_level = raw->white_level;
        pending->tail.start = current_start;
        if (background_start(&pending->step, finish_output_work, &pending->tail, true)) return file_pending;
    }
    finish_output(&tail);
    if (tail.result == file_failed) return failed(arg, tail.failure.c_str());
    return tail.result;
}

// What the files of a run share, whichever lane converts them.
struct run_shared {
    const run_inputs* run;
    const output_plan* plan;
    const options_record* options;
    diagnostics_sink* diagnostics;
    batch_record* batch;
    std::vector<std::string>* outputs;  // the output each file wrote, for the level pass
};

// A fresh frame per file: nothing one file's conversion learnt reaches the
// next one.
static frame_state fresh_frame(ev_tables* tables) {
    frame_state frame = {};
    frame.raw = raw_info_initial_values();
    frame.dng = dng_metadata_for_frame();
    frame.facts = report_facts_unset();
    frame.tables = tables;
    fast_randn_reset();
    return frame;
}

// The record's facts and levels once the file is done.
static void complete_record(file_record* record, file_result result, const frame_state& frame) {
    record->facts = frame.facts;
    if (result == file_converted) {
        record->has_levels = 1;
        record->black_level = frame.raw.black_level;
        record->white_level = frame.raw.white_level;
    }
}

// Converts file i into *frame, with *record as the file's current record
// meanwhile; a decode ahead started for it and left unread is dropped.
static file_result convert_into(run_shared& sh, int i, decode_ahead* ahead, frame_state* frame,
                                file_record* record) {
    stage_context ctx = {sh.options, sh.diagnostics, frame};
    record->input = (*sh.run->names)[i];
    current_record = record;
    current_start = seconds_now();
    file_result result = convert_file(*sh.run, i, sh.plan, &ctx, ahead);
    current_record = nullptr;
    if (ahead->index && ahead->index <= i + 1) drop_ahead(ahead);
    return result;
}

// File i of a run that converts one file after another.
static void convert_in_turn(run_shared& sh, int i, decode_ahead* ahead, ev_tables* tables) {
    frame_state frame = fresh_frame(tables);
    file_record record;
    file_result result = convert_into(sh, i, ahead, &frame, &record);
    (*sh.outputs)[i] = record.output;
    if (result == file_converted) record_converted(sh.batch, i, frame.raw.black_level, frame.raw.white_level);
    if (result != file_pending) {
        // Records go out in input order: the previous file's first.
        settle_pending();
        complete_record(&record, result, frame);
        file_ended(&record, result, current_start, seconds_now());
    }
    // The next frames may reuse this one's buffers, within the memory it took.
    if (result == file_converted || result == file_pending) image_cache_start();
}

// Lanes: a lane's report stream while a file is on it, for a fatal error's
// way out.
static thread_local FILE* lane_stream = nullptr;
static thread_local char** lane_text = nullptr;
static thread_local size_t* lane_text_size = nullptr;
static thread_local int lane_file = -1;  // the file on this lane, -1 between files
static std::atomic<bool> lanes_running{false};
// The earliest file a fatal error ends the run at (none: INT_MAX).
static std::atomic<int> lanes_ending_at{INT_MAX};

// A fatal error on a lane ends the run in its file's turn, as it would one
// file after another: no lane starts a later file, this one's frame makes
// room for the earlier files (which still start and finish), and the end
// waits for them.
static void lane_turn_wait() {
    if (!lanes_running || lane_file < 0) return;
    int at = lanes_ending_at.load();
    while (lane_file < at && !lanes_ending_at.compare_exchange_weak(at, lane_file)) {
    }
    lane_budget_give_all();
    in_order_wait_turn(lane_file);
}

// A run ended on a lane by a fatal error: the files that are done come out
// in order, then what the failing file printed so far; the other lanes'
// temporaries go, as they are cut off mid-file.
static void lanes_at_exit() {
    if (!lanes_running) return;
    fflush(stdout);
    in_order_flush_ready();
    if (lane_stream && lane_text && lane_text_size) {
        fflush(lane_stream);
        if (*lane_text) fwrite(*lane_text, 1, *lane_text_size, stdout);
        fflush(stdout);
    }
    run_temp_remove_all();
}

// File i on a lane: converted with its lines, notes and record held, which
// come out in the file's turn.
static void convert_on_lane(run_shared& sh, int i, decode_ahead* ahead, ev_tables* tables) {
    held_notes notes;
    char* text = nullptr;
    size_t text_size = 0;
    FILE* stream = open_memstream(&text, &text_size);
    if (!stream) fatal_exit("Error: malloc\n");
    lane_text = &text;
    lane_text_size = &text_size;
    lane_stream = stream;
    lane_file = i;
    report_set_stream(stream);
    notes_hold(&notes);

    frame_state frame = fresh_frame(tables);
    file_record record;
    file_result result = convert_into(sh, i, ahead, &frame, &record);
    complete_record(&record, result, frame);
    const double start = current_start, end = seconds_now();

    notes_hold(nullptr);
    report_set_stream(nullptr);
    lane_stream = nullptr;
    fclose(stream);
    std::string lines(text ? text : "", text_size);
    free(text);
    lane_text = nullptr;
    lane_text_size = nullptr;
    run_shared* s = &sh;
    in_order_done(i, [s, i, result, start, end, record = std::move(record), notes = std::move(notes),
                      lines = std::move(lines)]() mutable {
        fwrite(lines.data(), 1, lines.size(), stdout);
        fflush(stdout);
        notes_replay(notes);
        (*s->outputs)[i] = record.output;
        if (result == file_converted) record_converted(s->batch, i, record.black_level, record.white_level);
        file_ended(&record, result, start, end);
        const std::vector<std::string>& names = *s->run->names;
        if (i + 1 < (int)names.size()) progress_file(i + 2, names[i + 1].c_str());
    });
    lane_file = -1;
    if (result == file_converted) image_cache_start();
}

struct lane_start {
    run_shared* shared;
    int lane, lanes;
};

// Lane k converts files k, k + lanes, ... with a set of EV tables of its
// own, whose tables it shares with the lanes that built the same ones.
static void* lane_main(void* arg) {
    lane_start* l = (lane_start*)arg;
    ev_tables* tables = ev_tables_new();
    if (!tables) fatal_exit("Error: malloc\n");
    decode_ahead ahead = {};
    running_ahead = &ahead;
    const int files = (int)l->shared->run->names->size();
    for (int i = l->lane; i < files; i += l->lanes) {
        // The run is ending at an earlier file's fatal error: no later file
        // starts (an earlier one must, for the run to end in its turn).
        while (i > lanes_ending_at.load()) pause();
        convert_on_lane(*l->shared, i, &ahead, tables);
    }
    drop_ahead(&ahead);
    running_ahead = nullptr;
    ev_tables_free(tables);
    return nullptr;
}

// The lanes of a run: the calling thread is lane 0.
static void convert_in_lanes(run_shared& sh, int lanes) {
    in_order_start();
    lane_budget_start(lane_pixel_budget);
    lanes_running = true;
    fatal_set_turn_wait(lane_turn_wait);
    progress_file(1, (*sh.run->names)[0].c_str());
    std::vector<lane_start> starts(lanes);
    std::vector<pthread_t> threads(lanes);
    std::vector<bool> started(lanes, false);
    for (int k = 0; k < lanes; k++) starts[k] = {&sh, k, lanes};
    for (int k = 1; k < lanes; k++) started[k] = pthread_create(&threads[k], nullptr, lane_main, &starts[k]) == 0;
    lane_main(&starts[0]);
    // A lane the system gave no thread for runs here, after lane 0's files:
    // its files still come out in their turn.
    for (int k = 1; k < lanes; k++)
        if (!started[k]) lane_main(&starts[k]);
    for (int k = 1; k < lanes; k++)
        if (started[k]) pthread_join(threads[k], nullptr);
    fatal_set_turn_wait(nullptr);
    lanes_running = false;
    lane_budget_start(0);
}

// Lanes for a run: LUMAWEAVE_LANES (default 2) with more than one file and
// more than one thread. Runs that write troubleshooting outputs, which take
// fixed names and may end the run after a stage, convert one file at a time.
static int lanes_for_run(const options_record& o, int files) {
    static const int configured = lane_count_from_env(getenv("LUMAWEAVE_LANES"), 2);
    if (files < 2 || parallel_threads() == 1) return 1;
    bool diagnostics = o.debug_blend || o.debug_black || o.debug_amaze || o.debug_edge || o.debug_alias ||
                       o.debug_rggb || o.debug_bddb || o.debug_wb || o.plot_iso_curve || o.plot_mix_curve ||
                       o.plot_fullres_curve;
    if (diagnostics) return 1;
    return configured < files ? configured : files;
}

// With -q the report lines go nowhere; the closing summary and the errors
// stay on standard error.
static void silence_stdout() {
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    dup2(null, STDOUT_FILENO);
    close(null);
}

int main(int argc, char** argv) {
    image_memory_setup();
    if (answer_help_or_version(argc, argv)) return 0;
    command_line line;
    if (!split_command_line(argc, argv, &line)) return 1;
    const batch_settings& settings = line.settings;
    if (!settings.quiet) {
        printf("lumaweave: a post processing tool for Twingain images\n\n");
        printf("Last update: %s\n", module_last_update());
    }
    fast_randn_init();
    // Runs after the exit handlers registered later (see lanes_at_exit).
    atexit(lanes_at_exit);
    if (argc < 2) {
        print_usage(argv[0]);
        return 0;
    }
    // Filled once here; everything after reads it only.
    options_record options;
    std::vector<char*> table_argv = {argv[0]};
    for (std::string& w : line.table_words) table_argv.push_back(w.data());
    table_argv.push_back(nullptr);
    parse_options((int)table_argv.size() - 1, table_argv.data(), &options);
    if (validate_custom_wb(&options)) return 1;
    if (validate_soft_film(&options)) return 1;
    if (!process_check_timeout_setting()) return 1;
    parallel_threads_settle_environment();

    const std::vector<std::string>& names = line.files;
    const int files = (int)names.size();
    // Before the first conversion: which inputs would overwrite another's
    // file, and which names the diagnostic images must not take.
    output_plan plan;
    plan_outputs(names, settings.out_dir, &plan);
    protect_run_files(names, settings.out_dir);
    if (!settings.report.empty() && settings.report != "-" && is_protected_file(settings.report.c_str())) {
        fprintf(stderr, "The report %s would overwrite an input or an output of this run\n", settings.report.c_str());
        return 1;
    }
    if (!settings.report.empty() && !batch_report_open(settings.report, options.same_levels != 0)) return 1;
    stop_signals_install();
    if (settings.quiet) silence_stdout();
    print_active_options(&options);

    batch_record batch;
    batch.arg_index = (int32_t*)malloc_or_die((files + 1) * sizeof(int32_t));
    batch.black_level = (int32_t*)malloc_or_die((files + 1) * sizeof(int32_t));
    batch.white_level = (int32_t*)malloc_or_die((files + 1) * sizeof(int32_t));
    batch.count = 0;
    // The output each converted file wrote, for the level pass.
    std::vector<std::string> outputs(files);

    diagnostics_sink diagnostics = driver_diagnostics();
    // At exit the last steps are finished first, while the keeper still runs.
    exiftool_keeper_close_at_exit();
    atexit(drop_ahead_at_exit);
    atexit(settle_pending_at_exit);
    atexit(drop_copy_at_exit);
    const int lanes = lanes_for_run(options, files);
    run_inputs run = {&names, &settings.out_dir, lanes};
    run_shared shared = {&run, &plan, &options, &diagnostics, &batch, &outputs};
    progress_begin(files);
    if (lanes > 1) {
        convert_in_lanes(shared, lanes);
    } else {
        decode_ahead ahead = {};
        running_ahead = &ahead;
        pending_output pending_tail;
        pending_tail.batch = &batch;
        pending = &pending_tail;
        for (int i = 0; i < files; i++) {
            progress_file(i + 1, names[i].c_str());
            convert_in_turn(shared, i, &ahead, nullptr);
        }
        settle_pending();
        pending = nullptr;
        drop_ahead(&ahead);
        running_ahead = nullptr;
    }
    progress_end();
    if (options.same_levels && batch.count >= 2) {
        std::vector<const char*> output_names;
        for (const std::string& o : outputs) output_names.push_back(o.c_str());
        std::vector<int32_t> new_white(batch.count);
        equalize_levels(output_names.data(), &batch, new_white.data());
        for (int b = 0; b < batch.count; b++) {
            file_record* r = batch_report_held((size_t)batch.arg_index[b]);
            if (!r) continue;
            r->has_same_levels = 1;
            r->same_white_level = new_white[b];
        }
    }
    batch_report_close();
    free(batch.arg_index);
    free(batch.black_level);
    free(batch.white_level);
    batch_counts counts = report_batch_summary(batch.count);
    if (counts.failed) return 2;
    return settings.strict && counts.not_converted ? 2 : 0;
}
