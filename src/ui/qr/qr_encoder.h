#pragma once
// QR Code model 2 symbol encoder (versions 1-40, levels L/M/Q/H, numeric,
// alphanumeric, 8-bit and Kanji segments, Reed-Solomon, penalty-chosen mask).
// One object per encoding, built on the stack: every buffer is a member of
// fixed size, so an encoding allocates nothing.

#include <array>
#include <cstdint>

namespace qor::ui {

class QrEncoder {
public:
    enum Level { kLevelL = 0, kLevelM = 1, kLevelQ = 2, kLevelH = 3 };
    enum Mode : uint8_t { kNumeric = 0, kAlphanumeric = 1, kByte = 2, kKanji = 3 };

    static constexpr int kMaxVersion = 40;
    static constexpr int kMaxSymbolSize = kMaxVersion * 4 + 17;
    static constexpr int kMaxDataBytes = 2956;   // data capacity of 40-L
    static constexpr int kMaxCodewords = 3706;   // all codewords of version 40
    static constexpr int kMaxInputBytes = 7089;  // no version holds more characters

    // Encodes `length` bytes of `data` (length <= 0: up to the first NUL).
    // version 0 picks the smallest that fits; a requested version is used when
    // the data fits it, a larger one only when allowLarger. maskNo -1 chooses
    // the mask by penalty. False for empty or oversized data and bad arguments.
    bool encodeData(int level, int version, bool allowLarger, int maskNo, const char* data, int length);

    // Treats valid Shift-JIS double-byte characters as Kanji. Off by default:
    // UTF-8 text (what the client encodes) must never be read as Shift-JIS.
    void setShiftJisInput(bool on) { shiftJis_ = on; }

    int level() const { return level_; }
    int version() const { return version_; }
    int maskNo() const { return maskNo_; }
    int symbolSize() const { return symbolSize_; }
    // After a successful encoding: true for a dark module.
    bool dark(int row, int col) const { return matrix_[row][col] != 0; }

    // Interleaved data and error-correction codewords of the last encoding.
    const uint8_t* codewords() const { return codewords_.data(); }
    int codewordCount() const { return codewordCount_; }

    // Segments chosen by the last encoding.
    int segmentCount() const { return segmentCount_; }
    Mode segmentMode(int i) const { return static_cast<Mode>(segMode_[i]); }
    int segmentLength(int i) const { return segLen_[i]; }

    // The 15-bit format word (masked with 0x5412) and the 18-bit version word.
    static uint32_t formatBits(int level, int mask);
    static uint32_t versionBits(int version);
    // Data codewords of a version at a level (0 for bad arguments).
    static int dataCodewords(int version, int level);
    // Penalty of a square module map (non-zero = dark), row stride in bytes.
    static int penalty(const uint8_t* modules, int size, int stride);

private:
    using Row = std::array<uint8_t, kMaxSymbolSize>;

    int encodeVersion(int requested);
    bool segmentData(int group);
    void classify();
    int segmentCost(int mode, int length, int group) const;
    int segCost(int i, int group) const { return segmentCost(segMode_[i], segLen_[i], group); }
    void removeSegment(int i);
    void putBits(uint32_t value, int count);
    void makeCodewords();
    void buildMatrix();
    void setFunction(int row, int col, bool isDark);
    void placeFinder(int row, int col);
    void placeAlignment(int row, int col);
    void applyMask(int mask);
    void placeFormat(int mask);
    int matrixPenalty() const;

    int level_ = 0;
    int version_ = 0;
    int maskNo_ = -1;
    int symbolSize_ = 0;
    bool shiftJis_ = false;

    const uint8_t* data_ = nullptr;
    int dataLen_ = 0;

    std::array<uint8_t, kMaxDataBytes> bits_{};
    int bitLen_ = 0;  // -1 after an overflow

    std::array<uint8_t, kMaxInputBytes> segMode_{};
    std::array<uint16_t, kMaxInputBytes> segLen_{};
    int segmentCount_ = 0;

    std::array<uint8_t, kMaxCodewords> codewords_{};
    int codewordCount_ = 0;

    std::array<Row, kMaxSymbolSize> matrix_{};
};

}  // namespace qor::ui
