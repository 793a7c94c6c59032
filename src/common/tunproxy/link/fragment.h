#pragma once
// Fragmentation of datagrams larger than the link allows: at most 32
// fragments per datagram, each behind a 4-byte header, and reassembly of
// incoming fragments in a window of 25 sequence numbers.

#include <cstdint>

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/options/event_timer.h"
#include "common/tunproxy/road/mtu.h"

namespace tunproxy {

// Header word (network byte order).
constexpr uint32_t FRAG_TYPE_MASK = 0x3;
constexpr uint32_t FRAG_WHOLE = 0;
constexpr uint32_t FRAG_YES_NOTLAST = 1;
constexpr uint32_t FRAG_YES_LAST = 2;
constexpr uint32_t FRAG_TEST = 3;
constexpr int FRAG_SEQ_ID_SHIFT = 2;
constexpr uint32_t FRAG_SEQ_ID_MASK = 0xFF;
constexpr int FRAG_ID_SHIFT = 10;
constexpr uint32_t FRAG_ID_MASK = 0x1F;
constexpr int FRAG_SIZE_SHIFT = 15;
constexpr uint32_t FRAG_SIZE_MASK = 0x3FFF;
constexpr int FRAG_SIZE_ROUND_SHIFT = 2;

constexpr int MAX_FRAGS = 32;
constexpr int N_FRAG_BUF = 25;
constexpr int N_SEQ_ID = 256;
constexpr int FRAG_TTL_SEC = 10;
constexpr int FRAG_HOUSEKEEPING_SEC = 5;

// Headroom markers.
constexpr unsigned FRAME_HEADROOM_MARKER_NONE = 0;
constexpr unsigned FRAME_HEADROOM_MARKER_FRAGMENT = 2;

struct fragment_slot {
    bool defined = false;
    int slot_frag_size = 0;
    uint32_t map = 0;
    int64_t timestamp = 0;
    buffer buf;
    // Fixed by the last fragment: its id and the datagram's length (-1 before).
    int last_id = -1;
    long total_len = -1;
};

struct fragment_list {
    int seq_id = 0;
    int index = 0;
    fragment_slot fragments[N_FRAG_BUF];
};

struct fragment_state {
    event_timer housekeeping_timer;
    int send_seq_id = 0;
    int send_frag_size = 0;
    int send_frag_id = 0;
    buffer outgoing;
    buffer outgoing_spare;
    fragment_list incoming;
};

int wrap_add(int x, int y, int mod);
int wrap_diff(int x, int y, int mod);
int frame_headroom(const frame* frame, unsigned marker);
// The fragment size that spreads a datagram of n bytes over fragments of at
// most room bytes without a tiny last one.
int optimal_fragment_size(int n, int room);

fragment_state* fragment_state_new(frame* frame);
void fragment_frame_ready(fragment_state* f, const frame* frame);
void fragment_state_free(fragment_state* f);
void frag_receive(fragment_state* f, buffer* buf, const frame* frame);
void frag_send(fragment_state* f, buffer* buf, const frame* frame);
bool fragment_ready_to_send(fragment_state* f, buffer* buf, const frame* frame);
void frag_expire_slots(fragment_state* f);

}  // namespace tunproxy
