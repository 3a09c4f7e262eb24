// What the module's idle loop runs on every turn, in its own code, the host's and simwin's:
// placed together in each library's hot text, since a turn comes after two seconds of sleep and
// every code page it touches is a miss of the TLB and of the caches.
#pragma once

#define SG_TURN __attribute__((hot))
