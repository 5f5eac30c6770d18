/*
 * Implements the hand and the board's kept state. The constructor sizes the cell bytes, four
 * corner bit sets and four players' planes of padded rows, clearing only on-board bits from the
 * all-ones forbidden planes and seeding each start corner. place_tile is the one writer after
 * that: it updates cells_, corners_, corner_rows_ and forbidden_rows_ together, so the bit sets
 * and padded rows always restate the cells. can_place only reads cells_ and the corner sets.
 */
#include "board/board.h"

#include <string>
#include <utility>

#include "core/fatal_error.h"

namespace tralix {
namespace {

// where defaults to the caller's location, so the report names the failing call site, not this
// helper.
[[noreturn]] void index_error(std::size_t length, std::size_t index,
                              std::source_location where = std::source_location::current()) {
    fatal_stop("index out of bounds: the len is " + std::to_string(length) + " but the index is " +
                   std::to_string(index),
               where);
}

}  // namespace

// Fills the hand with ids 0 to piece_count - 1, the ascending order check_consistency expects.
Hand::Hand() : count_(piece_count) {
    for (PieceId id = 0; id < piece_count; ++id) ids_[id] = id;
}

void Hand::remove(std::uint32_t index) {
    if (index >= count_) index_error(count_, index);
    // Later entries move down one, keeping ascending order: ids 0,1,2,3 with index 1 become 0,2,3
    // and count 3.
    for (std::uint32_t i = index; i + 1 < count_; ++i) ids_[i] = ids_[i + 1];
    --count_;
}

// Corner sets round up to whole words: side 20 has 400 tiles, so (400 + 63) / 64 = 7 words per set
// and 28 in corners_. Padding starts forbidden because forbidden_rows_ is filled with ones.
Board::Board(std::uint32_t dim)
    : catalogue_(&Catalogue::for_side(dim)),
      dim_(dim),
      words_per_set_((dim * dim + 63) / 64),
      cells_(dim * dim, 0),
      corners_(4 * words_per_set_, 0),
      diagonals_{static_cast<std::int32_t>(dim + 1), -static_cast<std::int32_t>(dim + 1),
                 1 - static_cast<std::int32_t>(dim), static_cast<std::int32_t>(dim) - 1},
      padded_rows_(dim + 2 * Window::radius),
      row_words_((dim + 2 * Window::radius + 63) / 64),
      forbidden_rows_(std::size_t{4} * padded_rows_ * row_words_, ~0ull),
      corner_rows_(std::size_t{4} * padded_rows_ * row_words_, 0) {
    for (Player p = 0; p < player_count; ++p) {
        for (std::uint32_t r = 0; r < dim; ++r) {
            for (std::uint32_t c = 0; c < dim; ++c)
                clear_bit(forbidden_rows_.data(), padded_bit(p, r, c));
        }
        const Tile start = start_corner(p);
        set_bit(corners_.data() + p * words_per_set_, start);
        // padded_bit already adds player p's plane, so the base pointer is the same for every
        // player.
        set_bit(corner_rows_.data(), padded_bit(p, start / dim, start % dim));
    }
}

// Row-major with row 0 first: side 20 gives 0, 19, 399 and 380.
Tile Board::start_corner(Player player) const {
    switch (player) {
        case 0:
            return 0;
        case 1:
            return dim_ - 1;
        case 2:
            return dim_ * dim_ - 1;
        case 3:
            return dim_ * (dim_ - 1);
        default:
            fatal_stop("Invalid player number");
    }
}

bool Board::can_place(Player player, const Orientation& orientation, Tile anchor) const {
    if (player >= player_count) index_error(player_count, player);
    const std::uint64_t tiles = tile_count();
    // The sum is done in 64 bits so a large anchor cannot wrap past the tile count.
    if (anchor + static_cast<std::uint64_t>(orientation.mask.size()) > tiles) return false;
    // Mask byte k lies on anchor + k, so the mask has the board's row stride; a piece starting at
    // column 18 with width 3 on side 20 would wrap onto the next row and is refused.
    if (anchor % dim_ + orientation.width > dim_) return false;
    const std::uint8_t forbidden = forbidden_bit(player);
    for (std::size_t k = 0; k < orientation.mask.size(); ++k) {
        if (orientation.mask[k] == 1 && (cells_[anchor + k] & forbidden) != 0) return false;
    }
    if (orientation.offsets.empty()) return false;
    // The start corner sits in each corner set from construction, so a first piece only has to
    // reach it.
    for (std::uint32_t o : orientation.offsets) {
        if (in_corners(player, anchor + o)) return true;
    }
    return false;
}

void Board::place_tile(Tile tile, Player player) {
    if (player >= player_count) index_error(player_count, player);
    if (tile >= tile_count()) index_error(tile_count(), tile);
    // Locals, not members: a store to a cell byte may alias anything, and would make the
    // compiler load every member again after it.
    const std::uint32_t dim = dim_, words = words_per_set_;
    std::uint8_t* const cells = cells_.data();
    std::uint64_t* const corners = corners_.data();
    std::uint64_t* const corner_rows = corner_rows_.data();
    std::uint64_t* const forbidden_rows = forbidden_rows_.data();
    const std::uint32_t row = tile / dim, col = tile % dim;
    // The tile's bit in player 0's padded rows; a player's rows and a padded row further on.
    const std::size_t here = padded_bit(0, row, col);
    // plane is one player's padded rows in bits, and down is one padded row, so adding p * plane
    // moves to player p's rows.
    const std::size_t plane = std::size_t{padded_rows_} * row_words_ * 64, down = row_words_ * 64;
    // Owner in the low nibble and all four forbidden bits set: player 2 writes 0xF3.
    cells[tile] = static_cast<std::uint8_t>(0xF0 + player + 1);
    for (Player p = 0; p < player_count; ++p) {
        clear_bit(corners + p * words, tile);
        clear_bit(corner_rows, here + p * plane);
        set_bit(forbidden_rows, here + p * plane);
    }

    const std::uint8_t forbidden = forbidden_bit(player);
    const std::size_t own = here + player * plane;
    auto forbid = [&](Tile n, std::size_t bit) {
        cells[n] |= forbidden;
        clear_bit(corners + player * words, n);
        clear_bit(corner_rows, bit);
        set_bit(forbidden_rows, bit);
    };
    // The column checks stop tile - 1 or tile + 1 from reaching the previous or next row's end.
    if (col != 0) forbid(tile - 1, own - 1);
    if (col < dim - 1) forbid(tile + 1, own + 1);
    if (row != 0) forbid(tile - dim, own - down);
    if (row < dim - 1) forbid(tile + dim, own + down);

    // The diagonal neighbours on the board that the player may still touch become corners.
    for (const auto& [dr, dc] : {std::pair{1, 1}, {-1, -1}, {-1, 1}, {1, -1}}) {
        const auto r = static_cast<std::int64_t>(row) + dr, c = static_cast<std::int64_t>(col) + dc;
        if (r < 0 || c < 0 || r >= dim || c >= dim) continue;
        const auto t = static_cast<Tile>(r * dim + c);
        // Occupied tiles carry every forbidden bit, so this skips them as well as tiles
        // edge-adjacent to the player.
        if ((cells[t] & forbidden) != 0) continue;
        set_bit(corners + player * words, t);
        // Steps dr padded rows and dc bits from the tile's own bit, matching tile (r, c).
        set_bit(corner_rows, own + dr * static_cast<std::ptrdiff_t>(down) + dc);
    }
}

void Board::remove_piece(Player player, std::uint32_t index) {
    if (player >= player_count) index_error(player_count, player);
    // Hand::remove bounds-checks index.
    hands_[player].remove(index);
}

std::array<std::int32_t, 4> Board::scores(const std::array<std::uint32_t, 4>& last_size) const {
    std::array<std::int32_t, 5> count{};
    for (std::uint8_t c : cells_) ++count[c & owner_mask];
    std::array<std::int32_t, 4> score{};
    for (Player p = 0; p < player_count; ++p) {
        const std::int32_t owned = count[p + 1];
        // An empty hand replaces this with owned - 74, or owned - 69 when the last piece had one
        // cell: 80 owned then scores 6 or 11.
        score[p] = owned - static_cast<std::int32_t>(total_piece_cells);
        if (hands_[p].empty()) score[p] = last_size[p] == 1 ? owned - 69 : owned - 74;
    }
    return score;
}

std::vector<Tile> Board::corner_tiles(Player player) const {
    std::vector<Tile> tiles;
    for_each_corner(player, [&](Tile t) { tiles.push_back(t); });
    return tiles;
}

}  // namespace tralix
