#include "ui/qr/qr_encoder.h"

#include <cstdlib>
#include <cstring>

namespace qor::ui {
namespace {

// Error-correction codewords per block and number of blocks, by level (L, M,
// Q, H) and version; index 0 is unused. Together with the module count of a
// version they give every row of the standard's block table.
constexpr int8_t kEcPerBlock[4][41] = {
    {-1, 7,  10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
     28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {-1, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
     26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28},
    {-1, 13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
     28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {-1, 17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
     30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
};
constexpr int8_t kBlocks[4][41] = {
    {-1, 1, 1, 1,  1,  1,  2,  2,  2,  2,  4,  4,  4,  4,  4,  6,  6,  6,  6,  7, 8,
     8,  9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25},
    {-1, 1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
     17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49},
    {-1, 1,  1,  2,  2,  4,  4,  6,  6,  8,  8,  8,  10, 12, 16, 12, 17, 16, 18, 21, 20,
     23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68},
    {-1, 1,  1,  2,  4,  4,  4,  5,  6,  8,  8,  11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
     25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81},
};

// Count-field widths by mode and version group (1-9, 10-26, 27-40).
constexpr int kCountWidth[4][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}, {8, 10, 12}};
constexpr int kModeIndicator[4] = {0x1, 0x2, 0x4, 0x8};
constexpr int kGroupFirst[3] = {1, 10, 27};
constexpr int kGroupLast[3] = {9, 26, 40};

constexpr int kFunction = 0x20;
constexpr int kFunctionDark = 0x10;
constexpr int kData = 0x02;
constexpr int kMasked = 0x01;

int groupOf(int version) {
    return version <= 9 ? 0 : (version <= 26 ? 1 : 2);
}

// All codewords of a version: data modules (everything but function
// patterns, format and version areas) divided by 8.
int totalCodewords(int version) {
    int bits = (16 * version + 128) * version + 64;
    if (version >= 2) {
        int align = version / 7 + 2;
        bits -= (25 * align - 10) * align - 55;
        if (version >= 7) bits -= 36;
    }
    return bits / 8;
}

// Alignment centre coordinates of a version; returns their count.
int alignmentCentres(int version, int* out) {
    if (version == 1) return 0;
    int count = version / 7 + 2;
    int step = version == 32 ? 26 : (version * 4 + count * 2 + 1) / (count * 2 - 2) * 2;
    int size = version * 4 + 17;
    out[0] = 6;
    for (int i = count - 1, pos = size - 7; i >= 1; --i, pos -= step)
        out[i] = pos;
    return count;
}

int alphanumericValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    switch (c) {
        case ' ':
            return 36;
        case '$':
            return 37;
        case '%':
            return 38;
        case '*':
            return 39;
        case '+':
            return 40;
        case '-':
            return 41;
        case '.':
            return 42;
        case '/':
            return 43;
        case ':':
            return 44;
        default:
            return -1;
    }
}

bool isShiftJisKanji(uint8_t lead, uint8_t trail) {
    if (!((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xEB))) return false;
    if (trail < 0x40 || trail > 0xFC || trail == 0x7F) return false;
    if (lead == 0xEB && trail > 0xBF) return false;
    return true;
}

uint8_t gfMultiply(uint8_t x, uint8_t y) {
    int z = 0;
    for (int i = 7; i >= 0; --i) {
        z = (z << 1) ^ ((z >> 7) * 0x11D);
        z ^= ((y >> i) & 1) * x;
    }
    return static_cast<uint8_t>(z);
}

bool maskBit(int mask, int i, int j) {
    switch (mask) {
        case 0:
            return (i + j) % 2 == 0;
        case 1:
            return i % 2 == 0;
        case 2:
            return j % 3 == 0;
        case 3:
            return (i + j) % 3 == 0;
        case 4:
            return (i / 2 + j / 3) % 2 == 0;
        case 5:
            return (i * j) % 2 + (i * j) % 3 == 0;
        case 6:
            return ((i * j) % 2 + (i * j) % 3) % 2 == 0;
        default:
            return ((i + j) % 2 + (i * j) % 3) % 2 == 0;
    }
}

}  // namespace

int QrEncoder::dataCodewords(int version, int level) {
    if (version < 1 || version > kMaxVersion || level < 0 || level > 3) return 0;
    return totalCodewords(version) - kEcPerBlock[level][version] * kBlocks[level][version];
}

uint32_t QrEncoder::formatBits(int level, int mask) {
    static constexpr int kLevelBits[4] = {1, 0, 3, 2};
    uint32_t data = static_cast<uint32_t>(kLevelBits[level & 3] << 3 | (mask & 7));
    uint32_t rem = data;
    for (int i = 0; i < 10; ++i)
        rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    return ((data << 10) | (rem & 0x3FF)) ^ 0x5412;
}

uint32_t QrEncoder::versionBits(int version) {
    uint32_t rem = static_cast<uint32_t>(version);
    for (int i = 0; i < 12; ++i)
        rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
    return static_cast<uint32_t>(version) << 12 | (rem & 0xFFF);
}

bool QrEncoder::encodeData(int level, int version, bool allowLarger, int maskNo, const char* data,
                           int length) {
    if (level < 0 || level > 3 || version < 0 || version > kMaxVersion || maskNo < -1 || maskNo > 7 ||
        data == nullptr)
        return false;
    level_ = level;
    maskNo_ = maskNo;
    if (length <= 0) length = static_cast<int>(strnlen(data, kMaxInputBytes + 1));
    if (length == 0 || length > kMaxInputBytes) return false;
    data_ = reinterpret_cast<const uint8_t*>(data);
    dataLen_ = length;

    int found = encodeVersion(version);
    if (found == 0) return false;
    if (version != 0 && found > version && !allowLarger) return false;
    version_ = (version != 0 && found <= version) ? version : found;

    // Terminator, byte alignment and the alternating pad codewords.
    int capacityBits = dataCodewords(version_, level_) * 8;
    int terminator = capacityBits - bitLen_ < 4 ? capacityBits - bitLen_ : 4;
    putBits(0, terminator);
    if (bitLen_ % 8 != 0) putBits(0, 8 - bitLen_ % 8);
    for (uint8_t pad = 0xEC; bitLen_ >= 0 && bitLen_ < capacityBits; pad ^= 0xEC ^ 0x11)
        putBits(pad, 8);
    if (bitLen_ != capacityBits) return false;

    makeCodewords();
    symbolSize_ = version_ * 4 + 17;
    buildMatrix();
    return true;
}

int QrEncoder::encodeVersion(int requested) {
    for (int group = groupOf(requested == 0 ? 1 : requested); group < 3; ++group) {
        if (!segmentData(group)) continue;
        int need = (bitLen_ + 7) / 8;
        for (int v = kGroupFirst[group]; v <= kGroupLast[group]; ++v)
            if (dataCodewords(v, level_) >= need) return v;
        // Nothing in this group holds it: the next group has wider count
        // fields but more room.
    }
    return 0;
}

void QrEncoder::classify() {
    segmentCount_ = 0;
    for (int i = 0; i < dataLen_;) {
        uint8_t c = data_[i];
        int mode;
        int width = 1;
        if (shiftJis_ && i + 1 < dataLen_ && isShiftJisKanji(c, data_[i + 1])) {
            mode = kKanji;
            width = 2;
        } else if (c >= '0' && c <= '9') {
            mode = kNumeric;
        } else if (alphanumericValue(c) >= 0) {
            mode = kAlphanumeric;
        } else {
            mode = kByte;
        }
        if (segmentCount_ > 0 && segMode_[segmentCount_ - 1] == mode) {
            segLen_[segmentCount_ - 1] = static_cast<uint16_t>(segLen_[segmentCount_ - 1] + width);
        } else {
            segMode_[segmentCount_] = static_cast<uint8_t>(mode);
            segLen_[segmentCount_] = static_cast<uint16_t>(width);
            ++segmentCount_;
        }
        i += width;
    }
}

int QrEncoder::segmentCost(int mode, int length, int group) const {
    int bits = 4 + kCountWidth[mode][group];
    switch (mode) {
        case kNumeric:
            bits += 10 * (length / 3);
            if (length % 3 == 1) bits += 4;
            if (length % 3 == 2) bits += 7;
            break;
        case kAlphanumeric:
            bits += 11 * (length / 2) + 6 * (length % 2);
            break;
        case kByte:
            bits += 8 * length;
            break;
        default:
            bits += 13 * (length / 2);
            break;
    }
    return bits;
}

void QrEncoder::removeSegment(int i) {
    for (int k = i; k + 1 < segmentCount_; ++k) {
        segMode_[k] = segMode_[k + 1];
        segLen_[k] = segLen_[k + 1];
    }
    --segmentCount_;
}

bool QrEncoder::segmentData(int group) {
    classify();
    auto join = [this](int into, int from, int mode) {
        segLen_[into] = static_cast<uint16_t>(segLen_[into] + segLen_[from]);
        segMode_[into] = static_cast<uint8_t>(mode);
        removeSegment(from);
    };

    // Numeric and alphanumeric neighbours: one alphanumeric segment, or the
    // pair folded into a neighbouring 8-bit segment, whichever is cheapest.
    for (int k = 0; k + 1 < segmentCount_;) {
        int a = segMode_[k], b = segMode_[k + 1];
        bool mixed = (a == kNumeric && b == kAlphanumeric) || (a == kAlphanumeric && b == kNumeric);
        int joined = segmentCost(kAlphanumeric, segLen_[k] + segLen_[k + 1], group);
        if (!mixed || joined >= segCost(k, group) + segCost(k + 1, group)) {
            ++k;
            continue;
        }
        bool front = false, back = false;
        int costFront = 0, costBack = 0;
        if (k > 0 && segMode_[k - 1] == kByte) {
            costFront = segmentCost(kByte, segLen_[k - 1] + segLen_[k], group) + segCost(k + 1, group);
            front = joined + segmentCost(kByte, segLen_[k - 1], group) >= costFront;
        }
        if (k + 2 < segmentCount_ && segMode_[k + 2] == kByte) {
            costBack = segCost(k, group) + segmentCost(kByte, segLen_[k + 1] + segLen_[k + 2], group);
            back = joined + segmentCost(kByte, segLen_[k + 2], group) >= costBack;
        }
        if (front && (!back || costFront < costBack)) {
            join(k - 1, k, kByte);
        } else if (back) {
            join(k + 1, k + 2, kByte);
        } else {
            join(k, k + 1, kAlphanumeric);
            if (k + 1 < segmentCount_ && segMode_[k + 1] == kAlphanumeric) join(k, k + 1, kAlphanumeric);
            if (k > 0 && segMode_[k - 1] == kAlphanumeric) join(k - 1, k, kAlphanumeric);
        }
    }

    // Short segments into 8-bit ones where the saved headers pay for it.
    int byteHeader = 4 + kCountWidth[kByte][group];
    for (int k = 0; k + 1 < segmentCount_;) {
        int joined = segmentCost(kByte, segLen_[k] + segLen_[k + 1], group);
        bool before = k > 0 && segMode_[k - 1] == kByte;
        bool after = k + 2 < segmentCount_ && segMode_[k + 2] == kByte;
        if (before) joined -= byteHeader;
        if (after) joined -= byteHeader;
        if (joined >= segCost(k, group) + segCost(k + 1, group)) {
            ++k;
            continue;
        }
        if (before) {
            join(k - 1, k, kByte);
            --k;
        }
        if (after) join(k + 1, k + 2, kByte);
        join(k, k + 1, kByte);
        k = k > 0 ? k - 1 : 0;
    }

    // The bit stream.
    bitLen_ = 0;
    int pos = 0;
    for (int s = 0; s < segmentCount_ && bitLen_ >= 0; ++s) {
        int mode = segMode_[s], len = segLen_[s];
        int count = mode == kKanji ? len / 2 : len;
        int width = kCountWidth[mode][group];
        if (count >= (1 << width)) {
            bitLen_ = -1;
            break;
        }
        putBits(static_cast<uint32_t>(kModeIndicator[mode]), 4);
        putBits(static_cast<uint32_t>(count), width);
        const uint8_t* p = data_ + pos;
        switch (mode) {
            case kNumeric:
                for (int i = 0; i < len; i += 3) {
                    int n = len - i < 3 ? len - i : 3;
                    uint32_t v = 0;
                    for (int d = 0; d < n; ++d)
                        v = v * 10 + static_cast<uint32_t>(p[i + d] - '0');
                    putBits(v, n * 3 + 1);
                }
                break;
            case kAlphanumeric:
                for (int i = 0; i < len; i += 2) {
                    if (i + 1 < len)
                        putBits(
                            static_cast<uint32_t>(alphanumericValue(p[i]) * 45 + alphanumericValue(p[i + 1])),
                            11);
                    else
                        putBits(static_cast<uint32_t>(alphanumericValue(p[i])), 6);
                }
                break;
            case kByte:
                for (int i = 0; i < len; ++i)
                    putBits(p[i], 8);
                break;
            default:
                for (int i = 0; i + 1 < len; i += 2) {
                    int c = p[i] << 8 | p[i + 1];
                    c -= c <= 0x9FFC ? 0x8140 : 0xC140;
                    putBits(static_cast<uint32_t>((c >> 8) * 0xC0 + (c & 0xFF)), 13);
                }
                break;
        }
        pos += len;
    }
    return bitLen_ >= 0;
}

void QrEncoder::putBits(uint32_t value, int count) {
    if (bitLen_ < 0) return;
    if (bitLen_ + count > kMaxDataBytes * 8) {
        bitLen_ = -1;
        return;
    }
    for (int i = count - 1; i >= 0; --i, ++bitLen_) {
        uint8_t& byte = bits_[static_cast<size_t>(bitLen_ / 8)];
        if (bitLen_ % 8 == 0) byte = 0;
        if ((value >> i) & 1) byte = static_cast<uint8_t>(byte | (0x80 >> (bitLen_ % 8)));
    }
}

void QrEncoder::makeCodewords() {
    int blocks = kBlocks[level_][version_];
    int ecLen = kEcPerBlock[level_][version_];
    int total = totalCodewords(version_);
    int shortBlocks = blocks - total % blocks;
    int shortData = total / blocks - ecLen;
    int dataTotal = dataCodewords(version_, level_);

    // Generator polynomial of degree ecLen, leading 1 left out.
    uint8_t gen[30] = {};
    gen[ecLen - 1] = 1;
    uint8_t root = 1;
    for (int i = 0; i < ecLen; ++i) {
        for (int j = 0; j < ecLen; ++j) {
            gen[j] = gfMultiply(gen[j], root);
            if (j + 1 < ecLen) gen[j] ^= gen[j + 1];
        }
        root = gfMultiply(root, 0x02);
    }

    int offset = 0;
    for (int b = 0; b < blocks; ++b) {
        int len = shortData + (b >= shortBlocks ? 1 : 0);
        const uint8_t* block = bits_.data() + offset;
        // Data: codeword i of block b; the longer blocks' last one comes after
        // every block's shortData-th codeword.
        for (int i = 0; i < len; ++i) {
            int pos = i < shortData ? i * blocks + b : shortData * blocks + (b - shortBlocks);
            codewords_[static_cast<size_t>(pos)] = block[i];
        }
        uint8_t rem[30] = {};
        for (int i = 0; i < len; ++i) {
            uint8_t factor = block[i] ^ rem[0];
            std::memmove(rem, rem + 1, static_cast<size_t>(ecLen - 1));
            rem[ecLen - 1] = 0;
            for (int j = 0; j < ecLen; ++j)
                rem[j] ^= gfMultiply(gen[j], factor);
        }
        for (int i = 0; i < ecLen; ++i)
            codewords_[static_cast<size_t>(dataTotal + i * blocks + b)] = rem[i];
        offset += len;
    }
    codewordCount_ = total;
}

void QrEncoder::setFunction(int row, int col, bool isDark) {
    matrix_[row][col] = static_cast<uint8_t>(kFunction | (isDark ? kFunctionDark : 0));
}

void QrEncoder::placeFinder(int row, int col) {
    // 7x7 finder with its one-module light separator, clipped to the symbol.
    for (int dy = -4; dy <= 4; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) {
            int r = row + dy, c = col + dx;
            if (r < 0 || c < 0 || r >= symbolSize_ || c >= symbolSize_) continue;
            int dist = std::abs(dx) > std::abs(dy) ? std::abs(dx) : std::abs(dy);
            setFunction(r, c, dist != 2 && dist != 4);
        }
    }
}

void QrEncoder::placeAlignment(int row, int col) {
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            int dist = std::abs(dx) > std::abs(dy) ? std::abs(dx) : std::abs(dy);
            setFunction(row + dy, col + dx, dist != 1);
        }
}

void QrEncoder::buildMatrix() {
    int size = symbolSize_;
    for (int r = 0; r < size; ++r)
        std::memset(matrix_[r].data(), 0, static_cast<size_t>(size));

    placeFinder(3, 3);
    placeFinder(3, size - 4);
    placeFinder(size - 4, 3);
    int centres[7];
    int count = alignmentCentres(version_, centres);
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < count; ++j)
            if (!(matrix_[centres[i]][centres[j]] & kFunction)) placeAlignment(centres[i], centres[j]);
    for (int i = 8; i < size - 8; ++i) {
        if (!(matrix_[6][i] & kFunction)) setFunction(6, i, i % 2 == 0);
        if (!(matrix_[i][6] & kFunction)) setFunction(i, 6, i % 2 == 0);
    }
    placeFormat(0);  // reserves the areas; the real word is written per mask
    if (version_ >= 7) {
        uint32_t bits = versionBits(version_);
        for (int i = 0; i < 18; ++i) {
            bool bit = (bits >> i) & 1;
            int a = size - 11 + i % 3, b = i / 3;
            setFunction(b, a, bit);
            setFunction(a, b, bit);
        }
    }

    // Codewords in the two-module zig-zag from the bottom-right corner.
    int bit = 0, totalBits = codewordCount_ * 8;
    for (int right = size - 1; right >= 1; right -= 2) {
        if (right == 6) right = 5;
        bool upward = ((right + 1) & 2) == 0;
        for (int vert = 0; vert < size; ++vert) {
            int row = upward ? size - 1 - vert : vert;
            for (int j = 0; j < 2; ++j) {
                int col = right - j;
                if (matrix_[row][col] & kFunction) continue;
                if (bit < totalBits && ((codewords_[static_cast<size_t>(bit / 8)] >> (7 - bit % 8)) & 1))
                    matrix_[row][col] = kData;
                ++bit;
            }
        }
    }

    if (maskNo_ < 0) {
        int best = 0, bestScore = 0;
        for (int m = 0; m < 8; ++m) {
            applyMask(m);
            int score = matrixPenalty();
            if (m == 0 || score < bestScore) {
                best = m;
                bestScore = score;
            }
        }
        maskNo_ = best;
    }
    applyMask(maskNo_);
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c)
            matrix_[r][c] = (matrix_[r][c] & (kFunctionDark | kMasked)) ? 1 : 0;
}

void QrEncoder::applyMask(int mask) {
    int size = symbolSize_;
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c) {
            uint8_t& m = matrix_[r][c];
            if (m & kFunction) continue;
            bool v = (m & kData) != 0;
            if (maskBit(mask, r, c)) v = !v;
            m = static_cast<uint8_t>(kData & m) | (v ? kMasked : 0);
        }
    placeFormat(mask);
}

void QrEncoder::placeFormat(int mask) {
    int size = symbolSize_;
    uint32_t bits = formatBits(level_, mask);
    auto bitAt = [bits](int i) { return ((bits >> i) & 1) != 0; };
    // First copy around the top-left finder (x = column, y = row).
    for (int i = 0; i <= 5; ++i)
        setFunction(i, 8, bitAt(i));
    setFunction(7, 8, bitAt(6));
    setFunction(8, 8, bitAt(7));
    setFunction(8, 7, bitAt(8));
    for (int i = 9; i < 15; ++i)
        setFunction(8, 14 - i, bitAt(i));
    // Second copy split between the other two finders.
    for (int i = 0; i < 8; ++i)
        setFunction(8, size - 1 - i, bitAt(i));
    for (int i = 8; i < 15; ++i)
        setFunction(size - 15 + i, 8, bitAt(i));
    setFunction(size - 8, 8, true);
}

int QrEncoder::matrixPenalty() const {
    // Dark is function-dark or masked data; built row by row into a scratch
    // map of the same shape.
    static thread_local uint8_t scratch[kMaxSymbolSize * kMaxSymbolSize];
    int size = symbolSize_;
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c)
            scratch[r * size + c] = (matrix_[r][c] & (kFunctionDark | kMasked)) ? 1 : 0;
    return penalty(scratch, size, size);
}

namespace {

// Runs of five or more and finder-like sequences along one row or column
// (values 0 or 1).
int linePenalty(const uint8_t* line, int size) {
    static constexpr uint8_t kPattern[7] = {1, 0, 1, 1, 1, 0, 1};
    auto lightOrEdge = [&](int i) { return i < 0 || i >= size || line[i] == 0; };
    int score = 0;
    int run = 1;
    for (int i = 1; i <= size; ++i) {
        if (i < size && line[i] == line[i - 1]) {
            ++run;
            continue;
        }
        if (run >= 5) score += run - 2;
        run = 1;
    }
    for (int i = 0; i + 7 <= size; ++i) {
        if (line[i] == 0 || std::memcmp(line + i, kPattern, 7) != 0) continue;
        if (!lightOrEdge(i - 1) || !lightOrEdge(i + 7)) continue;
        bool before = true, after = true;
        for (int k = 1; k <= 4; ++k) {
            before = before && lightOrEdge(i - k);
            after = after && lightOrEdge(i + 6 + k);
        }
        if (before || after) score += 40;
    }
    return score;
}

}  // namespace

int QrEncoder::penalty(const uint8_t* modules, int size, int stride) {
    uint8_t row[kMaxSymbolSize], col[kMaxSymbolSize];
    int score = 0;
    int darkCount = 0;
    for (int r = 0; r < size; ++r) {
        for (int c = 0; c < size; ++c)
            row[c] = modules[r * stride + c] != 0;
        score += linePenalty(row, size);
        for (int c = 0; c < size; ++c)
            darkCount += row[c];
    }
    for (int c = 0; c < size; ++c) {
        for (int r = 0; r < size; ++r)
            col[r] = modules[r * stride + c] != 0;
        score += linePenalty(col, size);
    }
    for (int r = 0; r + 1 < size; ++r) {
        const uint8_t* a = modules + r * stride;
        const uint8_t* b = a + stride;
        for (int c = 0; c + 1 < size; ++c) {
            bool v = a[c] != 0;
            if ((a[c + 1] != 0) == v && (b[c] != 0) == v && (b[c + 1] != 0) == v) score += 3;
        }
    }
    int total = size * size;
    int lightPercent = (total - darkCount) * 100 / total;
    score += 10 * (std::abs(50 - lightPercent) / 5);
    return score;
}

}  // namespace qor::ui
