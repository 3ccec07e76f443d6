#include "raw/decode.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "core/fatal.h"
#include "core/image_memory.h"
#include "core/parallel.h"
#include "core/report.h"
#include "dng/dng.h"
#include "raw/raw.h"

[[noreturn]] static void fatal(const char* what) { fatal_exit("Error: %s\n", what); }

// Malformed data from dcraw ends the run; the line says which file and
// which program.
[[noreturn]] static void fatal_data(const char* what, const char* input) {
    fatal_exit("Error: %s (dcraw, %s)\n", what, input);
}

// Why a dcraw that ended as status says cut its output short, or empty
// when it ended normally. SIGPIPE is ours: the stream was closed unread
// (after an invalid header), not cut by anyone else.
static std::string death_of(int status) {
    if (status > 128 && status < 128 + 65 && status != 128 + SIGPIPE)
        return "killed by signal " + std::to_string(status - 128);
    return "";
}

// A failed file: the line on the report, the reason for the summary.
static void fail_file(std::string* failure, const std::string& why) {
    report_printf("%s\n", why.c_str());
    if (failure) *failure = why;
}

// dcraw that cannot be started ends the run; a missing one is named so.
[[noreturn]] static void fatal_start(const char* input) {
    if (process_last_start_error() == ENOENT) fatal("dcraw not found");
    fatal_exit("Error: %s (dcraw could not be started)\n", input);
}

// Lines of the "Filename:" reply that the input name itself spans beyond
// the first: a name with newlines must not pass for reply lines. Per
// thread: a query is started and finished by the thread converting its file.
static thread_local int name_extra_lines = 0;

static thread_local const char* query_input = "";

void dcraw_query_start(const char* input, process_pipe* query) {
    query_input = input;
    name_extra_lines = 0;
    for (const char* c = input; *c; c++) name_extra_lines += *c == '\n';
    const char* argv[] = {"dcraw", "-v", "-i", "-t", "0", input, nullptr};
    if (!process_open_read(argv, query)) fatal_start(input);
}

static int starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// The frame's byte size fits the 32-bit fields of the raw record.
static int frame_fits(int32_t width, int32_t height) {
    return width > 0 && height > 0 && (int64_t)width * height * 2 <= INT32_MAX - 2 * (int64_t)width;
}

int dcraw_query_finish(process_pipe* query, dcraw_size* size, std::string* failure) {
    memset(size, 0, sizeof *size);
    int have_output = 0;
    int timeouts = process_timeouts();
    // Whole lines, however long: the "Filename:" line carries the user's
    // name, whose tail must not pass for a reply line of its own.
    char* line = nullptr;
    size_t capacity = 0;
    int skip = 0;
    while (getline(&line, &capacity, query->out) >= 0) {
        if (skip > 0) {
            skip--;
            continue;
        }
        if (starts_with(line, "Filename: ")) {
            skip = name_extra_lines;
            continue;
        }
        if (starts_with(line, "Full size: ")) {
            if (sscanf(line, "Full size: %d x %d\n", &size->full_width, &size->full_height) != 2) fatal_data("sscanf", query_input);
        } else if (starts_with(line, "Output size: ")) {
            if (sscanf(line, "Output size: %d x %d\n", &size->output_width, &size->output_height) != 2)
                fatal_data("sscanf", query_input);
            have_output = 1;
        }
    }
    free(line);
    int status = process_close(query);
    // The tool's own warning said why.
    if (process_timeouts() != timeouts) return 0;
    std::string death = death_of(status);
    if (!death.empty()) {
        fail_file(failure, "dcraw was stopped while reading the file's size (" + death + ")");
        return 0;
    }

    if (size->full_width <= 0 || size->full_height <= 0) {
        size->problem = "dcraw could not open this file";
        report_printf("%s\n", size->problem);
        return 0;
    }
    // Without the output size the borders would cover the whole frame.
    if (!have_output) {
        size->problem = "dcraw reported no output size for this file";
        report_printf("%s\n", size->problem);
        return 0;
    }
    if (size->output_width <= 0 || size->output_height <= 0 || size->output_width > size->full_width ||
        size->output_height > size->full_height) {
        size->problem = "dcraw reported an invalid output size for this file";
        report_printf("%s\n", size->problem);
        return 0;
    }
    if (!frame_fits(size->full_width, size->full_height)) {
        size->problem = "Image too large for this program";
        report_printf("%s\n", size->problem);
        return 0;
    }
    report_printf("Full size       : %d x %d\n", size->full_width, size->full_height);
    report_printf("Active area     : %d x %d\n", size->output_width, size->output_height);
    return 1;
}

int read_pgm_header(FILE* f, int32_t* width, int32_t* height, int32_t* maxval) {
    int32_t numbers[3] = {0, 0, 0};
    if (getc(f) != 'P' || getc(f) != '5') return 0;
    int index = 0;        // number being read
    int in_number = 0;    // inside the digits of a number
    int in_comment = 0;
    while (index < 3) {
        int c = getc(f);
        if (c == EOF) return 0;
        if (in_comment) {
            if (c == '\n') {
                in_comment = 0;
                if (in_number) {
                    in_number = 0;
                    index++;
                }
            }
            continue;
        }
        if (c >= '0' && c <= '9') {
            // Saturate rather than overflow; the size check rejects it.
            int64_t v = (int64_t)numbers[index] * 10 + (c - '0');
            numbers[index] = v > INT32_MAX ? INT32_MAX : (int32_t)v;
            in_number = 1;
            continue;
        }
        if (c == '#') {
            in_comment = 1;
            continue;
        }
        if (in_number) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                in_number = 0;
                index++;
                continue;
            }
            return 0;
        }
        // Outside a number every other character only separates.
    }
    *width = numbers[0];
    *height = numbers[1];
    *maxval = numbers[2];
    return 1;
}

// dcraw's messages wait in memory until the samples are read, so that a
// decode started early, or given up, says nothing out of turn.
static int message_store() { return memfd_create("dcraw-messages", MFD_CLOEXEC); }

static void show_messages(int fd) {
    if (fd < 0) return;
    fflush(stdout);
    copy_held_output(fd, stderr);
    fflush(stderr);
    close(fd);
}

// What the stream held: the header, and the samples once the header is
// known to describe a frame of the expected size (or, read ahead, of any
// size the raw record can hold).
struct sample_read {
    int header_ok = 0;
    int32_t width = 0, height = 0, maxval = 0;
    uint16_t* buffer = nullptr;  // (height + 1) rows
    size_t got = 0;              // bytes of samples read
};


static void read_stream(FILE* in, const dcraw_size* size, sample_read* r) {
    r->header_ok = read_pgm_header(in, &r->width, &r->height, &r->maxval);
    if (!r->header_ok) return;
    if (size ? r->width != size->full_width || r->height != size->full_height : !frame_fits(r->width, r->height))
        return;
    size_t samples = (size_t)r->width * r->height;
    r->buffer = (uint16_t*)image_alloc((samples + r->width) * sizeof(uint16_t));
    r->got = fread(r->buffer, 1, samples * 2, in);
}

// A stream started ahead is read on a thread of its own, so that by its
// file's turn the samples are already here.
struct sample_transfer {
    pthread_t thread;
    FILE* in;
    sample_read read;
};

static void* transfer_main(void* arg) {
    sample_transfer* t = (sample_transfer*)arg;
    read_stream(t->in, nullptr, &t->read);
    return nullptr;
}

int dcraw_samples_start(const char* input, dcraw_samples* s, int ahead) {
    const char* argv[] = {"dcraw", "-4", "-E", "-c", "-t", "0", input, nullptr};
    s->transfer = nullptr;
    s->messages = message_store();
    int flags = ahead ? process_deferred | process_quiet : 0;
    if (!process_open_read_with(argv, &s->stream, s->messages, flags)) {
        if (s->messages >= 0) close(s->messages);
        s->messages = -1;
        if (!ahead) fatal_start(input);
        return 0;
    }
    if (ahead) {
        sample_transfer* t = new sample_transfer();
        t->in = s->stream.out;
        if (pthread_create(&t->thread, nullptr, transfer_main, t) == 0)
            s->transfer = t;
        else
            delete t;  // read when its turn comes
    }
    return 1;
}

// Waits for the reading thread; what it read moves to r.
static void finish_transfer(dcraw_samples* s, sample_read* r) {
    sample_transfer* t = s->transfer;
    if (!t) return;
    pthread_join(t->thread, nullptr);
    *r = t->read;
    delete t;
    s->transfer = nullptr;
}

void dcraw_samples_discard(dcraw_samples* s) {
    if (s->transfer) {
        // The reader returns once dcraw is gone.
        process_stop(&s->stream);
        sample_read r;
        finish_transfer(s, &r);
        image_free(r.buffer);
    }
    process_discard(&s->stream);
    if (s->messages >= 0) close(s->messages);
    s->messages = -1;
}

uint16_t* dcraw_read_samples(const char* input, const dcraw_size* size, raw_info_record* raw, std::string* failure) {
    dcraw_samples s;
    dcraw_samples_start(input, &s, 0);
    return dcraw_samples_read(&s, size, raw, input, failure);
}

// Closes the stream and shows what dcraw said meanwhile; returns its exit
// status.
static int finish_stream(dcraw_samples* s) {
    int status = process_close(&s->stream);
    show_messages(s->messages);
    s->messages = -1;
    return status;
}

uint16_t* dcraw_samples_read(dcraw_samples* s, const dcraw_size* size, raw_info_record* raw, const char* input,
                             std::string* failure) {
    process_start_clock(&s->stream);
    int timeouts = process_timeouts();
    sample_read r;
    if (s->transfer)
        finish_transfer(s, &r);
    else
        read_stream(s->stream.out, size, &r);

    if (!r.header_ok) {
        int status = finish_stream(s);
        if (process_timeouts() != timeouts) return nullptr;
        std::string death = death_of(status);
        if (!death.empty()) {
            fail_file(failure, "dcraw was stopped before sending the samples (" + death + ")");
            return nullptr;
        }
        report_printf("dcraw output is not a valid PGM file\n");
        return nullptr;
    }
    if (r.width != size->full_width || r.height != size->full_height) {
        show_messages(s->messages);
        s->messages = -1;
    }
    if (r.width != size->full_width) fatal_data("pgm width", input);
    if (r.height != size->full_height) fatal_data("pgm height", input);

    int32_t width = r.width, height = r.height;
    size_t samples = (size_t)width * height;
    uint16_t* buffer = r.buffer;
    if (r.got != samples * 2) {
        // A stream cut short (a dcraw killed or ended early, or stopped at
        // the time limit) fails this file only.
        int status = finish_stream(s);
        image_free(buffer);
        if (process_timeouts() != timeouts) return nullptr;
        std::string death = death_of(status);
        if (death.empty()) death = status == 0 ? "its output ended early" : "exit status " + std::to_string(status);
        fail_file(failure, "dcraw stopped before sending all samples (" + death + ")");
        return nullptr;
    }
    // Big-endian stream to host order, whatever the host is: while dcraw
    // gives its memory back and exits.
    const uint8_t* bytes = (const uint8_t*)buffer;
    parallel_for(0, height, 64, [&](int lo, int hi, int) {
        for (size_t i = (size_t)lo * width; i < (size_t)hi * width; i++)
            buffer[i] = (uint16_t)((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    });
    finish_stream(s);

    int32_t left = size->full_width - size->output_width;
    int32_t top = size->full_height - size->output_height;
    set_frame_geometry(raw, buffer, width, height, left, top);
    raw->black_level = 2048;
    raw->white_level = 15000;
    return buffer;
}
