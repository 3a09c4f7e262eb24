// What the main loop runs on every idle turn, placed together in the hot text: a turn comes
// after two seconds of sleep, and every code page it touches is a miss of the TLB and of the
// caches.
#pragma once

#define SG_TURN __attribute__((hot))
