#pragma once
// Priorities of the frame's program-wide objects, in the order in which they
// must be built before main (lower first). The runtime's common unit, which
// reads the file of environment variables and registers the runtime's log
// subsystems, runs at 101, before every switch read here. Objects not listed
// are built by their libraries and depend on none of these.

#define ZV_START_CACHE_KEYS 1100
#define ZV_START_COMPONENT_NAMES 1400
#define ZV_START_RIGHTS_NAMES 1900
// The switches of the server client, its command queue, the SFTP file
// systems and the text layer, read together in that order.
#define ZV_START_SWITCHES 2000
