#pragma once
// Debug switches of the layers and filters, read once at start-up.

namespace network::layers {
// ZRVCSD_TRANSPORT_LAYER_DEBUG: the layers' debug lines on "Transport/Debug".
extern bool transport_layer_debug;
// ZRVCSD_ZFILTER_DEBUG: the zlib filters' debug lines on "ZLib".
extern bool zfilter_debug;
}  // namespace network::layers
