// Files converted side by side. One frame's stages cannot keep many cores
// busy when the frame is small (a video frame): their loops are short and
// every stage ends in a wait for its slowest chunk. A batch then goes through
// in lanes, each a thread converting every lanes-th file in turn, whose
// stages share the worker pool with the other lanes'.
//
// What a run prints and records stays what it would be one file after
// another: each file's report lines, notes and record are held until every
// earlier file has come out (in_order_done). The frames in their
// reconstruction stages hold at most the pixels of one full-size frame
// (lane_budget_take), so a large frame is reconstructed alone and the
// memory of those stages stays within one frame's peak; the next frame's
// reading, analysis and hot/cold pixel fix, which hold far less, run beside
// it.
#pragma once

#include <functional>

// The lane count for a LUMAWEAVE_LANES value (null when unset): 1 .. 8, or
// `fallback` with a one-line warning on standard error for anything else.
int lane_count_from_env(const char* value, int fallback);

// Pixels of the frames in flight at once: a full-size frame of the largest
// bodies (5920 x 3950) and some room.
const long long lane_pixel_budget = 24000000;

// Starts the budget (0: none, every take returns at once).
void lane_budget_start(long long pixels);
// Waits until `pixels` (at most the whole budget) are free and takes them;
// returns what was taken, to be given back.
long long lane_budget_take(long long pixels);
void lane_budget_give(long long taken);
// Gives back all the calling thread holds (a lane on its way out).
void lane_budget_give_all();

// Runs the work of the files in input order: in_order_done(index, work)
// runs work now if every earlier index is done, else when the last of them
// is, and then every later one that was waiting for it. Indices count from
// 0 and each comes once.
void in_order_start();
void in_order_done(int index, std::function<void()> work);

// Waits until every index before `index` is done (at once on the thread
// running a turn's work).
void in_order_wait_turn(int index);

// For the way out of a run ended by a fatal error on a lane: runs what is
// ready in order (nothing on the thread running a turn's work).
void in_order_flush_ready();
