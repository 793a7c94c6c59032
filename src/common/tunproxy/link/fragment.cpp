/*
 * Splits datagrams that are too large for the link into numbered fragments and joins arriving
 * fragments again. On the way out, frag_send returns a small datagram with a header, or stores a
 * large one and returns its first fragment; fragment_ready_to_send then yields the rest until it
 * returns false. On the way in, frag_receive strips the header, stores the piece in the slot for
 * its sequence id, and sets the length to 0 until the datagram is complete. fragment_state_new
 * must come first because it enlarges the frame, then fragment_frame_ready to size the buffers,
 * before traffic flows. frag_expire_slots drops datagrams whose remaining pieces do not arrive.
 */
#include "common/tunproxy/link/fragment.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/tunproxy/options/cached_time.h"
#include "common/tunproxy/base/error.h"

namespace tunproxy {

namespace {

constexpr unsigned FRAG_ERRORS = 1 | log_category(0x0D);
constexpr unsigned FRAG_TRACE = 7 | log_category(0x46);

bool traced() {
    return debug_level_get() > 6;
}

// The slots form a ring in which index belongs to the newest sequence id. With seq_id 10 at index
// 4, id 12 moves the window to index 6, and id 7 then lies five back, at index 1.
fragment_slot* slot_for_seq_id(fragment_list* list, int seq_id) {
    int diff = wrap_diff(seq_id, list->seq_id, N_SEQ_ID);
    // An id 25 or more away, in either direction, has no place in the window, so the window
    // restarts empty at that id.
    if (std::abs(diff) >= N_FRAG_BUF) {
        for (fragment_slot& s : list->fragments)
            s.defined = false;
        list->index = 0;
        list->seq_id = seq_id;
        diff = 0;
    }
    // Moves forward one id at a time, because the slot entered at each step still belongs to the
    // id 25 earlier and must be cleared.
    while (diff > 0) {
        list->index = wrap_add(list->index, 1, N_FRAG_BUF);
        list->fragments[list->index].defined = false;
        list->seq_id = wrap_add(list->seq_id, 1, N_SEQ_ID);
        --diff;
    }
    return &list->fragments[wrap_add(list->index, diff, N_FRAG_BUF)];
}

// Packs the header into one word. A last fragment with seq_id 5, frag_id 1 and size 1000 gives 2 |
// 5<<2 | 1<<10 | 250<<15 = 0x7D0416. The size is stored in units of 4 bytes, so it has to be a
// multiple of 4. The buffer needs 4 free bytes in front of its data.
void prepend_header(buffer* buf, uint32_t type, int seq_id, int frag_id, int frag_size) {
    uint32_t flags = (type & FRAG_TYPE_MASK) |
                     ((static_cast<uint32_t>(seq_id) & FRAG_SEQ_ID_MASK) << FRAG_SEQ_ID_SHIFT) |
                     ((static_cast<uint32_t>(frag_id) & FRAG_ID_MASK) << FRAG_ID_SHIFT);
    if (type == FRAG_YES_LAST || type == FRAG_TEST) {
        flags |= ((static_cast<uint32_t>(frag_size) >> FRAG_SIZE_ROUND_SHIFT) & FRAG_SIZE_MASK)
                 << FRAG_SIZE_SHIFT;
    }
    if (traced()) {
        log_message(FRAG_TRACE, "FRAG_OUT len=%d type=%d seq_id=%d frag_id=%d frag_size=%d flags=0x%08x",
                    BLEN(buf), static_cast<int>(type), seq_id, frag_id, frag_size, flags);
    }
    uint32_t net = htonl(flags);
    uint8_t* p = buffer_prepend(buf, sizeof net);
    TUN_ASSERT_TEXT("fragment", 375, p != nullptr, "buf_write_prepend (buf, &flags, sizeof (flags))");
    std::memcpy(p, &net, sizeof net);
}

// Adds up in long and rejects results above 999999, so the cast to int loses nothing. extra_buffer
// and extra_link count twice.
int slot_buffer_size(const frame* frame) {
    long size = static_cast<long>(frame->link_mtu) + frame->extra_frame + frame->extra_tun +
                2L * frame->extra_buffer + 2L * frame->extra_link;
    if (size < 0 || size > 999999) {
        TUN_MSG(LOG_FATAL, "fatal buffer size error, size=%lu", static_cast<unsigned long>(size));
    }
    return static_cast<int>(size);
}

}  // namespace

// One correction is enough because y lies within one mod: 254 + 3 mod 256 gives 1, and 1 - 3 mod
// 25 gives 23.
int wrap_add(int x, int y, int mod) {
    TUN_ASSERT_TEXT("fragment", 60, 0 <= x && x < mod && -mod <= y && y <= mod,
                    "0 <= x && x < mod && -mod <= y && y <= mod");
    int r = x + y;
    if (r >= mod) r -= mod;
    if (r < 0) r += mod;
    return r;
}

// Returns the shorter signed way round from y to x, so ids keep their order across the wrap: x =
// 2, y = 254 gives d1 = -252 and d2 = 4, hence 4.
int wrap_diff(int x, int y, int mod) {
    TUN_ASSERT_TEXT("fragment", 70, 0 <= x && x < mod && 0 <= y && y < mod,
                    "0 <= x && x < mod && 0 <= y && y < mod");
    (void)mod;  // the window arithmetic is on 256 sequence numbers
    int d1 = x - y;
    int d2 = y < x ? d1 - N_SEQ_ID : d1 + N_SEQ_ID;
    return std::abs(d2) < std::abs(d1) ? d2 : d1;
}

// Rounds the headroom up to a multiple of 4: 41 becomes 44. If the frame has the marker's flag
// set, the sum with align_adjust is what gets aligned: base 41 and adjust 1 give 43, and 43 + 1 is
// 44.
int frame_headroom(const frame* frame, unsigned marker) {
    int base = frame->extra_frame + frame->extra_tun + frame->extra_buffer + frame->extra_link;
    if (marker && (frame->align_flags & marker)) return base + ((-(base + frame->align_adjust)) & 3);
    return base + ((-base) & 3);
}

// With n = 2100 and room = 1000, full fragments would leave a last one of 100 bytes. As 100 is
// below 750, the size becomes (1000 - 900/3 + 3) & ~3 = 700, which gives three equal fragments.
// With n = 1900 the rest of 900 is large enough and the size stays 1000. A result of 0 or less
// means no room, which frag_send checks.
int optimal_fragment_size(int n, int room) {
    const int a = room & ~3;
    if (a <= 0) return a;
    const int q = n / a;
    const int r = n % a;
    if (q > 0 && r > 0 && r < a * 3 / 4) {
        int size = (room - (room - r) / (q + 1) + 3) & ~3;
        // Rounding up must not push the size past the largest multiple of 4 that fits.
        return size > a ? a : size;
    }
    return a;
}

fragment_state* fragment_state_new(frame* frame) {
    void* p = std::calloc(1, sizeof(fragment_state));
    if (!p) fatal_out_of_memory();
    auto* f = new (p) fragment_state();
    // Reserves the 4 header bytes in the frame. This happens per call, so a second state on the
    // same frame would reserve them twice.
    frame->extra_frame += 4;
    f->send_seq_id = std::rand() & 0xFF;
    event_timer_set(&f->housekeeping_timer, FRAG_HOUSEKEEPING_SEC, cached_now_get());
    return f;
}

// Sizes come from the frame, so this has to run after its extras are final. Old buffers are freed
// before new ones are allocated, so a repeated call does not leak them.
void fragment_frame_ready(fragment_state* f, const frame* frame) {
    const int size = slot_buffer_size(frame);
    for (fragment_slot& s : f->incoming.fragments) {
        buffer_free(&s.buf);
        s.buf = buffer_alloc(static_cast<size_t>(size));
    }
    buffer_free(&f->outgoing);
    buffer_free(&f->outgoing_spare);
    f->outgoing = buffer_alloc(static_cast<size_t>(size));
    f->outgoing_spare = buffer_alloc(static_cast<size_t>(size));
}

void fragment_state_free(fragment_state* f) {
    if (!f) return;
    for (fragment_slot& s : f->incoming.fragments)
        buffer_free(&s.buf);
    buffer_free(&f->outgoing);
    buffer_free(&f->outgoing_spare);
    // Matches the calloc and placement new in fragment_state_new; plain delete would be wrong
    // here.
    f->~fragment_state();
    std::free(f);
}

// The result comes back in buf: a whole datagram without its header, a completed datagram, or
// length 0 when there is nothing to pass on yet or the input was rejected. An empty buffer is left
// as it is.
void frag_receive(fragment_state* f, buffer* buf, const frame* frame) {
    if (BLEN(buf) <= 0) return;
    uint32_t flags = 0;
    const char* error = nullptr;
    if (BLEN(buf) < 4) {
        error = "flags not found in packet";
    } else {
        uint32_t net;
        std::memcpy(&net, buffer_ptr(buf), sizeof net);
        buf_advance(buf, 4);
        flags = ntohl(net);
        const uint32_t type = flags & FRAG_TYPE_MASK;
        if (type == FRAG_WHOLE) {
            if (traced()) {
                log_message(FRAG_TRACE, "FRAG_IN buf->len=%d type=FRAG_WHOLE flags=0x%08x", BLEN(buf), flags);
            }
            // frag_send writes sequence id 0 for a whole datagram, so the low 8 bits of the word
            // must be zero.
            if (flags & 0xFF)
                error = "spurrious FRAG_WHOLE flags";
            else
                return;
        } else if (type == FRAG_YES_NOTLAST || type == FRAG_YES_LAST) {
            const int seq_id = static_cast<int>((flags >> FRAG_SEQ_ID_SHIFT) & FRAG_SEQ_ID_MASK);
            const int frag_id = static_cast<int>((flags >> FRAG_ID_SHIFT) & FRAG_ID_MASK);
            const bool last = type == FRAG_YES_LAST;
            const int len = BLEN(buf);
            // A fragment before the last is full-sized, so its own length is the fragment size.
            // The last may be shorter and carries the size in its header, because its offset
            // depends on it.
            const int size = last ? static_cast<int>(((flags >> FRAG_SIZE_SHIFT) & FRAG_SIZE_MASK)
                                                     << FRAG_SIZE_ROUND_SHIFT)
                                  : len;
            fragment_slot* frag = slot_for_seq_id(&f->incoming, seq_id);
            if (traced()) {
                log_message(FRAG_TRACE, "FRAG_IN len=%d type=%d seq_id=%d frag_id=%d size=%d flags=0x%08x",
                            len, static_cast<int>(type), seq_id, frag_id, size, flags);
            }
            if (size & 3) {
                error = "bad fragment size";
            } else if (size == 0) {
                error = "zero fragment size";
            } else if (last && (len == 0 || len > size)) {
                error = "bad last fragment length";
            } else {
                // Offsets are frag_id times size, so pieces of one datagram must agree on the
                // size. A different size starts the slot afresh and forgets what was collected.
                if (!frag->defined || frag->slot_frag_size != size) {
                    frag->defined = true;
                    frag->slot_frag_size = size;
                    frag->map = 0;
                    frag->last_id = -1;
                    frag->total_len = -1;
                    TUN_ASSERT_TEXT(
                        "fragment", 167,
                        buf_init(&frag->buf, frame_headroom(frame, FRAME_HEADROOM_MARKER_FRAGMENT)),
                        "buf_init (&frag->buf, FRAME_HEADROOM_ADJ (frame, FRAME_HEADROOM_MARKER_FRAGMENT))");
                }
                // The last fragment fixes the datagram's length; nothing may
                // contradict it, so no byte of an earlier datagram in this
                // slot can ever be handed out.
                const size_t offset = static_cast<size_t>(frag_id) * static_cast<size_t>(size);
                // Fragment 2 of size 700 starts at 1400 and, with 700 bytes, ends at 2100.
                const size_t end = offset + static_cast<size_t>(len);
                // Holds the received ids above this one. Id 31 is handled apart because shifting a
                // 32-bit value by 32 is undefined.
                const uint32_t above = frag_id < 31 ? (frag->map >> (frag_id + 1)) : 0;
                if (!last && frag->last_id >= 0 && frag_id >= frag->last_id) {
                    error = "fragment at or above the last fragment";
                } else if (last && frag->last_id >= 0 &&
                           (frag_id != frag->last_id || static_cast<long>(end) != frag->total_len)) {
                    error = "conflicting last fragment";
                } else if (last && frag->last_id < 0 && above != 0) {
                    error = "last fragment below a received fragment";
                } else if (end > static_cast<size_t>(buffer_forward_capacity_total(&frag->buf))) {
                    // Must stay ahead of the copy, since offset and length both come from the
                    // packet.
                    error = "fragment buffer overflow";
                } else {
                    std::memcpy(frag->buf.data + frag->buf.offset + offset, buffer_ptr(buf),
                                static_cast<size_t>(len));
                    // Fragments can arrive out of order, so the length grows to the highest end
                    // seen and does not shrink.
                    if (static_cast<size_t>(frag->buf.len) < end) frag->buf.len = static_cast<int>(end);
                    if (last) {
                        frag->last_id = frag_id;
                        frag->total_len = static_cast<long>(end);
                        // Marks this id and those above it as present, so a complete datagram has
                        // all 32 bits set whatever its number of fragments. Last id 2 sets
                        // 0xFFFFFFFC, and ids 0 and 1 supply the rest.
                        frag->map |= ~0u << frag_id;
                    } else {
                        frag->map |= 1u << frag_id;
                    }
                    // Renewed by each accepted fragment, so the expiry time runs from the latest
                    // piece, not the first.
                    frag->timestamp = cached_now_get();
                    if (frag->map == 0xFFFFFFFFu) {
                        // Releases the slot, so a late duplicate starts a new collection instead
                        // of joining the finished one.
                        frag->defined = false;
                        frag->buf.len = static_cast<int>(frag->total_len);
                        *buf = frag->buf;
                    } else {
                        buf->len = 0;
                    }
                    return;
                }
            }
        } else {
            error = "FRAG_TEST not implemented";
        }
    }
    // Rejected input from the branches above ends here; the length of 0 keeps it from being
    // processed further.
    TUN_MSG(FRAG_ERRORS, "FRAG_IN error flags=0x%08x: %s", flags, error);
    buf->len = 0;
}

void frag_send(fragment_state* f, buffer* buf, const frame* frame) {
    if (BLEN(buf) <= 0) return;
    // Callers should drain the previous datagram through fragment_ready_to_send first, because
    // splitting a new one reuses this buffer.
    if (BLEN(&f->outgoing) > 0) {
        TUN_MSG(FRAG_ERRORS, "FRAG: outgoing buffer is not empty, len=[%d,%d]", BLEN(buf),
                BLEN(&f->outgoing));
    }
    // extra_frame already includes the 4 header bytes added in fragment_state_new.
    const int room = frame->link_mtu_dynamic - frame->extra_frame;
    if (BLEN(buf) <= room) {
        prepend_header(buf, FRAG_WHOLE, 0, 0, 0);
        return;
    }
    f->send_frag_size = optimal_fragment_size(BLEN(buf), room);
    // The id field has 5 bits and the receiver's map 32, so 32 fragments is the limit: at size 700
    // that is 22400 bytes. A larger datagram is dropped, not sent in part.
    if (f->send_frag_size <= 0 ||
        static_cast<long>(BLEN(buf)) > static_cast<long>(f->send_frag_size) * MAX_FRAGS) {
        TUN_MSG(FRAG_ERRORS, "FRAG_OUT error, len=%d frag_size=%d MAX_FRAGS=%d: %s", BLEN(buf),
                f->send_frag_size, MAX_FRAGS, "too many fragments would be required to send datagram");
        buf->len = 0;
        return;
    }
    TUN_ASSERT_TEXT("fragment", 292,
                    buf_init(&f->outgoing, frame_headroom(frame, FRAME_HEADROOM_MARKER_NONE)),
                    "buf_init (&f->outgoing, FRAME_HEADROOM (frame))");
    TUN_ASSERT_TEXT("fragment", 293, buf_copy(&f->outgoing, buf), "buf_copy (&f->outgoing, buf)");
    // Advances once per split datagram; whole ones use no sequence id.
    f->send_seq_id = wrap_add(f->send_seq_id, 1, N_SEQ_ID);
    f->send_frag_id = 0;
    buf->len = 0;
    // The call does its work inside the assertion, so the macro must evaluate its argument in
    // every build. It puts the first fragment into buf.
    TUN_ASSERT_TEXT("fragment", 299, fragment_ready_to_send(f, buf, frame),
                    "fragment_ready_to_send (f, buf, frame)");
}

// Cuts the next piece off the front of outgoing. A 2100-byte datagram at size 700 takes three
// calls, the third marked last because what remains is no larger than the size; a fourth returns
// false.
bool fragment_ready_to_send(fragment_state* f, buffer* buf, const frame* frame) {
    if (BLEN(&f->outgoing) <= 0) return false;
    int size = f->send_frag_size;
    bool last = false;
    if (BLEN(&f->outgoing) <= size) {
        size = BLEN(&f->outgoing);
        last = true;
    }
    *buf = f->outgoing_spare;
    TUN_ASSERT_TEXT("fragment", 320, buf_init(buf, frame_headroom(frame, FRAME_HEADROOM_MARKER_NONE)),
                    "buf_init (buf, FRAME_HEADROOM (frame))");
    bool copied = buf_write(buf, buffer_ptr(&f->outgoing), size) && buf_advance(&f->outgoing, size);
    TUN_ASSERT_TEXT("fragment", 321, copied, "buf_copy_n (buf, &f->outgoing, size)");
    // The header gets the nominal fragment size, not the length of this piece, since the receiver
    // needs it to place a shorter last fragment.
    prepend_header(buf, last ? FRAG_YES_LAST : FRAG_YES_NOTLAST, f->send_seq_id, f->send_frag_id++,
                   f->send_frag_size);
    TUN_ASSERT_TEXT("fragment", 325, !last || !f->outgoing.len, "!last || !f->outgoing.len");
    return true;
}

void frag_expire_slots(fragment_state* f) {
    const int64_t now = cached_now_get();
    for (int i = 0; i < N_FRAG_BUF; ++i) {
        fragment_slot& s = f->incoming.fragments[i];
        // A slot last updated at second 100 is dropped from second 110 on. Clearing defined is
        // enough, as the buffer stays allocated for the next datagram.
        if (s.defined && s.timestamp + FRAG_TTL_SEC <= now) {
            TUN_MSG(FRAG_ERRORS, "FRAG TTL expired i=%d", i);
            s.defined = false;
        }
    }
}

}  // namespace tunproxy
