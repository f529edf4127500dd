// For the benchmark build of the program (update_loopprobe): a 10 ms timer on the GUI
// thread that measures how long the event loop went without running, and the process's
// memory. At exit it appends one JSON line to the file that KV_LOOP_PROBE_OUT names:
//   {"pid": 123, "program": "/path/update", "interval_ms": 10, "ticks": 456,
//    "first_tick_ms": <epoch ms>, "last_tick_ms": <epoch ms>,
//    "idle_rss_kib": 41000, "peak_rss_kib": 380000, "max_gap_ms": 37.2,
//    "stalls": [[<epoch ms at the stall's start>, <gap ms>], ...]}
// A gap is the time between two runs of the timer, so it includes the 10 ms interval.
// idle_rss_kib is the resident size at the first run of the timer (the window is shown and
// no session has started), peak_rss_kib the kernel's high-water mark at exit. Gaps of
// 50 ms and more are listed as stalls. The shipped `update` never has the probe.
#pragma once

void installLoopProbe();
