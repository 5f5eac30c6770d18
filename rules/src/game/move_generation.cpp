// Finding the legal placements of the player to move, and the tiles they cover.
#include <algorithm>
#include <array>
#include <bit>

#include "game/game.h"

namespace tralix {

namespace {

// Bits from to from + 8 of a row of words (which holds them all).
std::uint64_t nine_bits(const std::uint64_t* row, std::uint32_t from) {
    const std::uint32_t w = from >> 6, o = from & 63;
    std::uint64_t bits = row[w] >> o;
    if (o > 64 - Window::side) bits |= row[w + 1] << (64 - o);
    return bits & ((1ull << Window::side) - 1);
}

}  // namespace

// The tiles around a corner tile that a placement found from it may not cover: off the board,
// forbidden for the player, or a corner tile smaller than the centre (a placement covering one
// is found from that smaller corner instead). Row by row from the board's padded rows, where
// the nine tiles of a window row are one shift away and those off the board are forbidden.
Window Game::blocked_window(Tile corner) const {
    const std::uint32_t dim = board_.dim();
    const std::uint32_t row = corner / dim, column = corner % dim;
    const std::uint32_t stride = board_.row_words();
    // Padded row row + radius holds the corner's row, so the window's first row is padded row
    // `row`; its first tile, column - radius, is padded bit `column`.
    const std::uint64_t* forbidden = board_.forbidden_rows(current_player_) + row * stride;
    const std::uint64_t* corners = board_.corner_rows(current_player_) + row * stride;
    std::array<std::uint64_t, Window::side> rows;
    for (std::uint32_t i = 0; i < Window::side; ++i) {
        rows[i] = nine_bits(forbidden + i * stride, column);
    }
    // The smaller corner tiles: whole rows above the centre, the left half of its row.
    for (std::uint32_t i = 0; i < Window::radius; ++i) {
        rows[i] |= nine_bits(corners + i * stride, column);
    }
    rows[Window::radius] |=
        nine_bits(corners + Window::radius * stride, column) & ((1ull << Window::radius) - 1);
    return Window::from_rows(rows);
}

namespace {

// A bit set over the tiles of the largest board, on the stack: marks tiles and writes them out
// in ascending order. Only the words of the present board are cleared, once, on construction.
class TileMarks {
public:
    explicit TileMarks(std::uint32_t tile_count) : words_((tile_count + 63) / 64) {
        std::fill_n(bits_.begin(), words_, 0);
    }
    void mark(Tile t) { bits_[t >> 6] |= 1ull << (t & 63); }
    // Marks tile start + i for each bit i of row (nine bits); the tiles marked are on the board.
    void mark_row(int start, std::uint64_t row) {
        if (start < 0) {
            row >>= -start;
            start = 0;
        }
        const auto w = static_cast<std::uint32_t>(start) >> 6,
                   o = static_cast<std::uint32_t>(start) & 63;
        bits_[w] |= row << o;
        if (o > 64 - Window::side && (row >> (64 - o)) != 0) bits_[w + 1] |= row >> (64 - o);
    }
    // Writes the marked tiles, ascending, into out.
    void take(std::vector<Tile>& out) const {
        out.clear();
        for (std::uint32_t w = 0; w < words_; ++w) {
            for (std::uint64_t b = bits_[w]; b != 0; b &= b - 1) {
                out.push_back(static_cast<Tile>(w * 64 + std::countr_zero(b)));
            }
        }
    }

private:
    std::array<std::uint64_t, (max_side * max_side + 63) / 64> bits_;
    std::uint32_t words_;
};

}  // namespace

void Game::find_valid_moves() {
    // Every legal placement covers a tile of the player's corner set, so laying each (shape,
    // cell) pair of each piece in hand over each corner tile reaches all of them. The pairs that
    // fit are found all at once: the hand's, less those covering a tile blocked around the
    // corner (a few word operations per blocked tile). In pair order, which is the hand's order,
    // they are the candidates; the union of their windows gives the valid tiles (no tile has
    // been laid yet this turn).
    const Catalogue& catalogue = board_.catalogue();
    const auto dim = static_cast<int>(board_.dim());
    PairSet in_hand;
    for (const PieceId id : board_.hand(current_player_).ids())
        in_hand |= catalogue.piece_pairs(id);
    std::vector<PlacementCode>& found = candidates_;
    found.clear();
    TileMarks marks(board_.tile_count());
    board_.for_each_corner(current_player_, [&](Tile corner) {
        const Window blocked = blocked_window(corner);
        if (blocked.contains(Window::centre)) return;
        // A pair covering a blocked tile covers one next to the free tiles joined to the centre
        // within three steps: the first blocked tile on its way out from the centre (a piece
        // has at most five tiles). Only those few take their pairs away.
        const Window open = ~blocked;
        Window joined;
        joined.set(0, 0);
        for (int step = 1; step < Window::radius; ++step) joined = joined.grown() & open;
        PairSet away;
        (joined.grown() & blocked & catalogue.reach()).for_each_bit([&](int bit) {
            away |= catalogue.covering(bit);
        });
        PairSet fitting = in_hand;
        fitting.remove(away);
        Window covered;
        fitting.for_each([&](std::uint32_t index) {
            const ShapeCell& sc = catalogue.shape_cell(index);
            found.push_back(placement_code(sc.shape, corner - sc.offset));
            covered |= sc.cells;
        });
        for (int i = 0; i < Window::side; ++i) {
            const std::uint64_t row = covered.row(i);
            if (row != 0) {
                marks.mark_row(
                    static_cast<int>(corner) + (i - Window::radius) * dim - Window::radius, row);
            }
        }
    });
    marks.take(valid_tiles_);
}

void Game::narrow(std::span<const Tile> tiles) {
    // A candidate covering every tile has its anchor between the highest tile less the reach
    // of a shape and the lowest tile: one subtraction and one comparison put most candidates
    // out before their shape is looked at, and then each tile is one bit of the shape's offsets.
    const Catalogue& catalogue = board_.catalogue();
    Tile from = 0;
    std::uint32_t width = ~0u;
    if (!tiles.empty()) {
        const auto [lowest, highest] = std::minmax_element(tiles.begin(), tiles.end());
        const std::uint32_t reach = catalogue.offset_reach();
        from = *highest > reach ? *highest - reach : 0;
        if (*lowest < from) {
            candidates_.clear();
            valid_tiles_.clear();
            return;
        }
        width = *lowest - from;
    }
    TileMarks marks(board_.tile_count());
    PlacementCode* kept = candidates_.data();
    for (const PlacementCode code : candidates_) {
        const Tile anchor = placement_anchor(code);
        if (anchor - from > width) continue;  // wraps when the anchor is below from
        const std::uint32_t index = placement_shape(code);
        // Within the reach of the anchor: from <= anchor <= lowest and highest <= from + reach.
        bool covers_all = true;
        for (const Tile tile : tiles)
            covers_all = covers_all && catalogue.shape_covers(index, tile - anchor);
        if (!covers_all) continue;
        *kept++ = code;
        const Shape& shape = catalogue.shape(index);
        for (std::uint32_t i = 0; i < shape.size; ++i) {
            const Tile t = anchor + shape.offsets[i];
            if ((board_.cell(t) & owner_mask) == 0) marks.mark(t);  // else laid this turn
        }
    }
    candidates_.resize(static_cast<std::size_t>(kept - candidates_.data()));
    marks.take(valid_tiles_);
}
}  // namespace tralix
