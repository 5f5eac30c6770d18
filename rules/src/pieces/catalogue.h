// The piece catalogue of one board side, built once per process and shared read-only by every
// board, game copy and thread. Hands refer to it by piece id instead of copying piece records.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "pieces/piece.h"

namespace tralix {

// Compact copy of one orientation for the hot paths. Shapes are numbered globally, 0 to 90,
// piece by piece in catalogue order and, within a piece, in orientation order.
struct Shape {
    PieceId piece = 0;
    std::uint8_t orientation = 0;            // index in the piece's orientation list
    std::uint8_t size = 0;                   // filled cells, 1 to 5
    std::array<std::uint32_t, 5> offsets{};  // board offsets from the anchor, ascending
};

// A 9 x 9 window of tiles centred on one tile, one bit per tile: bit (dr + 4) * 9 + (dc + 4)
// stands for the tile dr rows below and dc columns right of the centre. Any piece laid over the
// centre lies inside it.
struct Window {
    std::uint64_t low = 0;   // bits 0 to 63
    std::uint64_t high = 0;  // bits 64 to 80
    static constexpr int radius = 4;
    static constexpr int side = 2 * radius + 1;
    void set(int dr, int dc) {
        const int bit = (dr + radius) * side + dc + radius;
        if (bit < 64) {
            low |= 1ull << bit;
        } else {
            high |= 1ull << (bit - 64);
        }
    }
    constexpr Window operator&(const Window& other) const {
        return {low & other.low, high & other.high};
    }
    constexpr Window operator~() const { return {~low, ~high & high_mask}; }
    bool contains(int bit) const {
        return ((bit < 64 ? low >> bit : high >> (bit - 64)) & 1u) != 0;
    }
    Window& operator|=(const Window& other) {
        low |= other.low;
        high |= other.high;
        return *this;
    }
    // Calls visit(bit) for every set bit, ascending.
    template <class Visit>
    void for_each_bit(Visit&& visit) const {
        for (std::uint64_t b = low; b != 0; b &= b - 1) visit(std::countr_zero(b));
        for (std::uint64_t b = high; b != 0; b &= b - 1) visit(64 + std::countr_zero(b));
    }
    static constexpr int bits = side * side;
    // The window whose row dr + radius is rows[dr + radius] (nine bits each, dc + radius).
    static Window from_rows(const std::array<std::uint64_t, side>& rows) {
        static_assert(side == 9, "seven rows fill the low word but one bit");
        Window w;
        for (int i = 0; i < 7; ++i) w.low |= rows[static_cast<std::size_t>(i)] << (i * side);
        w.low |= rows[7] << 63;
        w.high = rows[7] >> 1 | rows[8] << 8;
        return w;
    }
    // Row i of the window (dr = i - radius), nine bits, dc + radius.
    std::uint64_t row(int i) const {
        const int first = i * side;
        const std::uint64_t read =
            first < 64 ? low >> first | (first > 64 - side ? high << (64 - first) : 0)
                       : high >> (first - 64);
        return read & ((1ull << side) - 1);
    }
    static constexpr int centre = radius * side + radius;  // the bit of (0, 0)
    // The set with each tile's four edge neighbours added, within the window.
    constexpr Window grown() const {
        // Bit b lies in column b % 9: bits 0, 9, ..., 63 of the low word start rows, and the
        // high word's bit 8 (bit 72) does. A step right may not leave the last column, a step
        // left the first.
        constexpr std::uint64_t first_column = 0x8040201008040201ull;
        constexpr Window may_go_left{~first_column, ~(1ull << 8) & high_mask};
        constexpr Window may_go_right{~(first_column << 8), ~(1ull << 16 | 1ull << 7) & high_mask};
        const Window right = (*this & may_go_right).shifted_up(1);
        const Window left = (*this & may_go_left).shifted_down(1);
        const Window below = shifted_up(side), above = shifted_down(side);
        return Window{low | right.low | left.low | below.low | above.low,
                      (high | right.high | left.high | below.high | above.high) & high_mask};
    }

private:
    static constexpr std::uint64_t high_mask = (1ull << (bits - 64)) - 1;
    // Every bit moved k places up or down, 0 < k < 64 (the high word not clipped).
    constexpr Window shifted_up(int k) const { return {low << k, high << k | low >> (64 - k)}; }
    constexpr Window shifted_down(int k) const { return {low >> k | high << (64 - k), high >> k}; }
};

// One (shape, filled cell) pair: the shape laid so that this cell covers a given tile.
struct ShapeCell {
    Window cells;              // the shape's tiles, relative to that tile
    std::uint32_t offset = 0;  // board offset of the cell from the anchor
    std::uint16_t shape = 0;
    std::uint8_t cell = 0;
};

// A set of (shape, cell) pairs, one bit per pair in catalogue order (Catalogue::shape_cell):
// piece by piece in id order, so ascending bits visit a hand's pairs in the hand's order.
struct PairSet {
    static constexpr std::uint32_t words = 7;  // room for 448 pairs; the 21 pieces have 414
    std::array<std::uint64_t, words> bits{};
    PairSet& operator|=(const PairSet& other) {
        for (std::uint32_t w = 0; w < words; ++w) bits[w] |= other.bits[w];
        return *this;
    }
    void remove(const PairSet& other) {
        for (std::uint32_t w = 0; w < words; ++w) bits[w] &= ~other.bits[w];
    }
    void add(std::uint32_t index) { bits[index >> 6] |= 1ull << (index & 63); }
    // Calls visit(index) for every pair in the set, ascending.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (std::uint32_t w = 0; w < words; ++w) {
            for (std::uint64_t b = bits[w]; b != 0; b &= b - 1) {
                visit(w * 64 + static_cast<std::uint32_t>(std::countr_zero(b)));
            }
        }
    }
};

// A placement packed in 32 bits: the global shape index above the anchor tile.
using PlacementCode = std::uint32_t;
inline constexpr PlacementCode placement_code(std::uint32_t shape, std::uint32_t anchor) {
    return shape << 16 | anchor;
}
inline constexpr std::uint32_t placement_shape(PlacementCode code) { return code >> 16; }
inline constexpr std::uint32_t placement_anchor(PlacementCode code) { return code & 0xFFFF; }

class Catalogue {
public:
    // The shared catalogue for a side; built on first use. A side outside 4 to 256 is a fatal
    // stop naming the side.
    static const Catalogue& for_side(std::uint32_t dim);

    std::uint32_t dim() const { return dim_; }
    // The 21 pieces, in id order.
    const std::vector<Piece>& pieces() const { return pieces_; }
    const Piece& piece(PieceId id) const { return pieces_[id]; }
    const Shape& shape(std::uint32_t index) const { return shapes_[index]; }
    std::uint32_t shape_count() const { return static_cast<std::uint32_t>(shapes_.size()); }
    // Every (shape, cell) pair of one piece.
    std::span<const ShapeCell> shape_cells(PieceId id) const {
        return {shape_cells_.data() + cell_begin_[id], cell_begin_[id + 1] - cell_begin_[id]};
    }
    // Whether shape `index` laid at an anchor covers the tile `offset` past it; offset may be
    // anything up to offset_reach().
    bool shape_covers(std::uint32_t index, std::uint32_t offset) const {
        return (offset_bits_[index * offset_words_ + (offset >> 6)] >> (offset & 63) & 1u) != 0;
    }
    // No cell of a shape lies more than the window's radius in rows and columns from its anchor.
    std::uint32_t offset_reach() const { return Window::radius * (dim_ + 1); }
    // Pair index of catalogue order (shape_cells(0) first, then piece 1's, ...).
    const ShapeCell& shape_cell(std::uint32_t index) const { return shape_cells_[index]; }
    // The pairs of one piece, and those that cover window bit `bit` (centre excluded): the pairs
    // that fit around a corner are the hand's, less those covering a blocked tile of the window.
    const PairSet& piece_pairs(PieceId id) const { return piece_pairs_[id]; }
    const PairSet& covering(int bit) const { return covering_[static_cast<std::size_t>(bit)]; }
    // The window's tiles some pair covers, centre excluded: where covering() is not empty.
    const Window& reach() const { return reach_; }

private:
    explicit Catalogue(std::uint32_t dim);

    std::uint32_t dim_;
    std::vector<Piece> pieces_;
    std::vector<Shape> shapes_;
    std::vector<ShapeCell> shape_cells_;
    std::array<std::uint32_t, piece_count + 1> cell_begin_{};
    std::uint32_t offset_words_;
    std::vector<std::uint64_t> offset_bits_;  // each shape's offsets, offset_words_ words each
    std::array<PairSet, piece_count> piece_pairs_{};
    std::array<PairSet, Window::bits> covering_{};
    Window reach_;
};

// Fatal stop unless 4 <= dim <= 256.
void check_side(std::uint32_t dim);

}  // namespace tralix
