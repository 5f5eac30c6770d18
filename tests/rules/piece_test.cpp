// The piece catalogue: the 21 pieces, their orientation lists in order, the board layout of each
// orientation (offsets, mask, width) and the shared per-side catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/fatal_error.h"
#include "pieces/catalogue.h"
#include "pieces/piece.h"

namespace tralix {
namespace {

// One row of the table per piece: the name, the number of filled cells, the base grid as text, and
// the orientation texts in the order make_piece lists them.
struct Expected {
    const char* name;
    std::uint32_t size;
    const char* base;
    std::vector<std::string> orientations;
};

// Every piece with its base grid and its distinct orientations in list order, written top row
// first, rows separated by '/', '#' filled and '.' empty.
const std::vector<Expected>& table() {
    // clang-format off
    static const std::vector<Expected> t = {
        {"I1", 1, "#", {"#"}},
        {"I2", 2, "##", {"##", "#/#"}},
        {"V3", 3, "##/.#", {"##/.#", ".#/##", "#./##", "##/#."}},
        {"I3", 3, "###", {"###", "#/#/#"}},
        {"I4", 4, "####", {"####", "#/#/#/#"}},
        {"L4", 4, "##/#./#.",
         {"##/#./#.", "###/..#", ".#/.#/##", "#../###", "##/.#/.#", "..#/###", "#./#./##",
          "###/#.."}},
        {"T4", 4, "###/.#.", {"###/.#.", ".#/##/.#", ".#./###", "#./##/#."}},
        {"O4", 4, "##/##", {"##/##"}},
        {"Z4", 4, "##./.##", {"##./.##", ".#/##/#.", ".##/##.", "#./##/.#"}},
        {"I5", 5, "#####", {"#####", "#/#/#/#/#"}},
        {"L5", 5, "####/#...",
         {"####/#...", "##/.#/.#/.#", "...#/####", "#./#./#./##", "####/...#", ".#/.#/.#/##",
          "#.../####", "##/#./#./#."}},
        {"N5", 5, "###./..##",
         {"###./..##", ".#/.#/##/#.", "##../.###", ".#/##/#./#.", ".###/##..", "#./##/.#/.#",
          "..##/###.", "#./#./##/.#"}},
        {"P5", 5, "###/##.",
         {"###/##.", "##/##/.#", ".##/###", "#./##/##", "###/.##", ".#/##/##", "##./###",
          "##/##/#."}},
        {"V5", 5, "###/#../#..", {"###/#../#..", "###/..#/..#", "..#/..#/###", "#../#../###"}},
        {"W5", 5, "##./.##/..#", {"##./.##/..#", "..#/.##/##.", "#../##./.##", ".##/##./#.."}},
        {"Z5", 5, "##./.#./.##", {"##./.#./.##", "..#/###/#..", ".##/.#./##.", "#../###/..#"}},
        {"U5", 5, "###/#.#", {"###/#.#", "##/.#/##", "#.#/###", "##/#./##"}},
        {"Y5", 5, "####/.#..",
         {"####/.#..", ".#/##/.#/.#", "..#./####", "#./#./##/#.", "####/..#.", ".#/.#/##/.#",
          ".#../####", "#./##/#./#."}},
        {"X5", 5, ".#./###/.#.", {".#./###/.#."}},
        {"F5", 5, ".#./###/#..",
         {".#./###/#..", "##./.##/.#.", "..#/###/.#.", ".#./##./.##", ".#./###/..#", ".#./.##/##.",
          "#../###/.#.", ".##/##./.#."}},
        {"T5", 5, "###/.#./.#.", {"###/.#./.#.", "..#/###/..#", ".#./.#./###", "#../###/#.."}},
    };
    // clang-format on
    return t;
}

// Writes the table notation back out, so grids compare as strings. Any byte other than 0 or 1
// becomes '?', so a grid holding a stray value can never equal a table entry; for example
// {{1,1},{0,1}} gives "##/.#".
std::string to_text(const Grid& grid) {
    std::string s;
    for (std::size_t r = 0; r < grid.size(); ++r) {
        if (r != 0) s += '/';
        for (std::uint8_t b : grid[r]) s += b == 1 ? '#' : b == 0 ? '.' : '?';
    }
    return s;
}

// Starts with one empty row so the first row's cells have a place to go, and each '/' opens a new
// row. Any character other than '#' is read as 0, and row widths are not checked; "#./##" gives
// {{1,0},{1,1}}.
Grid from_text(const std::string& text) {
    Grid g(1);
    for (char c : text) {
        if (c == '/') {
            g.emplace_back();
        } else {
            g.back().push_back(c == '#' ? 1 : 0);
        }
    }
    return g;
}

// Side 4 is the smallest supported side: there rows of four cells leave no padding, yet masks of
// one piece still differ exactly when the grids differ, so the lists are the same as elsewhere.
const std::uint32_t table_sides[] = {4, 5, 6, 7, 20, 256};

// Relies on the table being listed in id order, so table()[id] is the row for id. The base grid
// and the orientation list must come out the same on every side, since only the mask and offsets
// depend on the side.
TEST(PieceCatalogue, MakePieceReproducesTheOrientationTableOnEverySide) {
    for (std::uint32_t dim : table_sides) {
        for (PieceId id = 0; id < piece_count; ++id) {
            SCOPED_TRACE("side " + std::to_string(dim) + ", piece " + std::to_string(id));
            const Expected& e = table()[id];
            const Piece piece = make_piece(id, dim);
            EXPECT_EQ(piece.id, id);
            EXPECT_EQ(piece_name(id), e.name);
            EXPECT_EQ(to_text(piece.grid), e.base);
            EXPECT_EQ(to_text(base_grid(id)), e.base);
            EXPECT_EQ(piece.size, e.size);
            std::vector<std::string> got;
            for (const Orientation& o : piece.orientations) got.push_back(to_text(o.grid));
            EXPECT_EQ(got, e.orientations);
        }
    }
}

// Checks that the cached catalogue holds exactly what make_piece builds. It also checks that
// piece(id) refers into the pieces() storage itself rather than to a separate object.
TEST(PieceCatalogue, SharedCatalogueHoldsTheSamePiecesInIdOrder) {
    for (std::uint32_t dim : table_sides) {
        const Catalogue& cat = Catalogue::for_side(dim);
        EXPECT_EQ(cat.dim(), dim);
        ASSERT_EQ(cat.pieces().size(), piece_count);
        for (PieceId id = 0; id < piece_count; ++id) {
            const Piece made = make_piece(id, dim);
            const Piece& shared = cat.piece(id);
            EXPECT_EQ(shared.id, id);
            EXPECT_EQ(&shared, &cat.pieces()[id]);
            ASSERT_EQ(shared.orientations.size(), made.orientations.size());
            for (std::size_t j = 0; j < made.orientations.size(); ++j) {
                EXPECT_EQ(shared.orientations[j].mask, made.orientations[j].mask);
                EXPECT_EQ(shared.orientations[j].offsets, made.orientations[j].offsets);
                EXPECT_EQ(shared.orientations[j].grid, made.orientations[j].grid);
            }
        }
    }
}

// The counts are the table's orientation list lengths in id order.
TEST(PieceCatalogue, OrientationCountsAndSizes) {
    const std::vector<std::size_t> counts = {1, 2, 4, 2, 2, 8, 4, 1, 4, 2, 8,
                                             8, 8, 4, 4, 4, 4, 8, 1, 8, 4};
    std::vector<std::size_t> got;
    std::uint32_t cells = 0;
    for (PieceId id = 0; id < piece_count; ++id) {
        const Piece piece = make_piece(id, 20);
        got.push_back(piece.orientations.size());
        cells += piece.size;
        std::uint32_t filled = 0;
        // Summing from 0u keeps the total unsigned, matching piece.size.
        for (const auto& row : piece.grid) filled += std::accumulate(row.begin(), row.end(), 0u);
        EXPECT_EQ(piece.size, filled) << "piece " << int(id);
    }
    EXPECT_EQ(got, counts);
    // 1+2+4+2+2+8+4+1+4+2+8+8+8+4+4+4+4+8+1+8+4 = 91 orientations.
    EXPECT_EQ(std::accumulate(got.begin(), got.end(), std::size_t{0}), 91u);
    // 1+2+3+3 for the small pieces, 5×4 for the five four-cell pieces and 12×5 for the five-cell
    // ones: 9 + 20 + 60 = 89.
    EXPECT_EQ(cells, 89u);
    EXPECT_EQ(total_piece_cells, 89u);
    // One shape per orientation, so the shape count equals the 91 orientations.
    EXPECT_EQ(Catalogue::for_side(20).shape_count(), 91u);
}

// Every orientation on every side: tight grid, width, mask laid out with row stride dim and
// an unpadded last row, offsets exactly the filled mask bytes.
TEST(PieceCatalogue, OrientationLayoutFollowsTheGridAndTheRowStride) {
    // Rebuilds offsets and mask from the grid alone and compares them with what make_piece stored,
    // for every side in table_sides.
    for (std::uint32_t dim : table_sides) {
        for (PieceId id = 0; id < piece_count; ++id) {
            const Piece piece = make_piece(id, dim);
            for (std::size_t j = 0; j < piece.orientations.size(); ++j) {
                SCOPED_TRACE("side " + std::to_string(dim) + ", piece " + std::to_string(id) +
                             ", orientation " + std::to_string(j));
                const Orientation& o = piece.orientations[j];
                const auto h = static_cast<std::uint32_t>(o.grid.size());
                ASSERT_GT(h, 0u);
                const auto w = static_cast<std::uint32_t>(o.grid[0].size());
                EXPECT_EQ(o.width, w);
                std::vector<std::uint32_t> offsets;
                // Every row but the last takes a full stride of dim bytes, and the last stops at
                // the width: h = 2, w = 3 on side 20 gives 20 + 3 = 23 bytes.
                std::vector<std::uint8_t> mask((h - 1) * dim + w, 0);
                // The grid is tight when some filled cell touches each of the four edges of its
                // bounding box.
                bool first_row = false, last_row = false, first_col = false, last_col = false;
                for (std::uint32_t r = 0; r < h; ++r) {
                    ASSERT_EQ(o.grid[r].size(), w);
                    for (std::uint32_t c = 0; c < w; ++c) {
                        if (o.grid[r][c] == 0) continue;
                        // Rows are scanned before columns, so the expected offsets come out
                        // ascending; the stored list must be in that same order.
                        offsets.push_back(r * dim + c);
                        mask[r * dim + c] = 1;
                        first_row |= r == 0;
                        last_row |= r == h - 1;
                        first_col |= c == 0;
                        last_col |= c == w - 1;
                    }
                }
                EXPECT_TRUE(first_row && last_row && first_col && last_col) << "not tight";
                EXPECT_EQ(o.offsets, offsets);
                EXPECT_EQ(o.mask, mask);
                // One offset per filled cell, so every orientation keeps the piece's size.
                EXPECT_EQ(o.offsets.size(), piece.size);
            }
        }
    }
}

TEST(PieceCatalogue, OffsetExamples) {
    // F5 orientation 0 is ".#./###/#..": cell (0,1) gives 1, row 1 gives 20, 21 and 22, and cell
    // (2,0) gives 40.
    const Piece f5 = make_piece(19, 20);
    EXPECT_EQ(f5.orientations[0].offsets, (std::vector<std::uint32_t>{1, 20, 21, 22, 40}));

    const Piece v3 = make_piece(2, 20);
    // V3 orientation 1 is ".#/##": (0,1) gives 1, then (1,0) and (1,1) give 20 and 21 on side 20,
    // or 7 and 8 on side 7.
    EXPECT_EQ(v3.orientations[1].offsets, (std::vector<std::uint32_t>{1, 20, 21}));
    EXPECT_EQ(make_piece(2, 7).orientations[1].offsets, (std::vector<std::uint32_t>{1, 7, 8}));

    const Piece l4_piece = make_piece(5, 20);
    const Orientation& l4 = l4_piece.orientations[1];
    // L4 orientation 1 is "###/..#": the top row gives 0, 1 and 2, and (1,2) gives 1×20 + 2 = 22,
    // the last mask byte of 23.
    EXPECT_EQ(l4.offsets, (std::vector<std::uint32_t>{0, 1, 2, 22}));
    EXPECT_EQ(l4.width, 3u);
    std::vector<std::uint8_t> mask(23, 0);
    mask[0] = mask[1] = mask[2] = mask[22] = 1;
    EXPECT_EQ(l4.mask, mask);

    // The same orientation on another side keeps its grid, only the row stride changes.
    const Piece l4_small_piece = make_piece(5, 5);
    const Orientation& l4_small = l4_small_piece.orientations[1];
    EXPECT_EQ(l4_small.grid, l4.grid);
    // On side 5, (1,2) gives 1×5 + 2 = 7, and the mask holds 5 + 3 = 8 bytes.
    EXPECT_EQ(l4_small.offsets, (std::vector<std::uint32_t>{0, 1, 2, 7}));
    EXPECT_EQ(l4_small.mask.size(), 8u);
}

// With a one-row shape the mask is just the width, whatever the side. With a one-column shape it
// is four full strides plus one byte.
TEST(PieceCatalogue, LastRowIsNeverPadded) {
    for (std::uint32_t dim : {4u, 5u, 9u, 20u, 256u}) {
        const Piece i5 = make_piece(9, dim);
        const Orientation& lying = i5.orientations[0];
        EXPECT_EQ(lying.mask, std::vector<std::uint8_t>(5, 1)) << "side " << dim;
        EXPECT_EQ(lying.width, 5u);
        const Orientation& standing = i5.orientations[1];
        EXPECT_EQ(standing.mask.size(), 4 * dim + 1) << "side " << dim;
        EXPECT_EQ(standing.width, 1u);
    }
}

TEST(PieceCatalogue, OrientationFromGridKeepsTheGrid) {
    // On side 6 the mask holds (2 − 1)×6 + 2 = 8 bytes, with the filled cells (0,0), (1,0) and
    // (1,1) at 0, 6 and 7.
    const Grid grid = from_text("#./##");
    const Orientation o = orientation_from_grid(grid, 6);
    EXPECT_EQ(o.grid, grid);
    EXPECT_EQ(o.width, 2u);
    EXPECT_EQ(o.mask, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(o.offsets, (std::vector<std::uint32_t>{0, 6, 7}));
}

TEST(PieceCatalogue, RotateClockwise) {
    // Result row i, byte j = input row (h - 1 - j), byte i: distinct values show each move.
    const Grid g = {{1, 2, 3}, {4, 5, 6}};
    // A 2×3 grid turns into a 3×2 grid. The result's first row reads column 0 of the input from
    // bottom to top: 4 then 1.
    EXPECT_EQ(rotate_clockwise(g), (Grid{{4, 1}, {5, 2}, {6, 3}}));
    EXPECT_EQ(rotate_clockwise(rotate_clockwise(g)), (Grid{{6, 5, 4}, {3, 2, 1}}));
    // Four quarter turns must give back the input exactly, with both dimensions restored.
    EXPECT_EQ(rotate_clockwise(rotate_clockwise(rotate_clockwise(rotate_clockwise(g)))), g);
    EXPECT_EQ(to_text(rotate_clockwise(from_text("##/.#"))), ".#/##");
    EXPECT_EQ(to_text(rotate_clockwise(from_text("###/#.."))), "##/.#/.#");
    EXPECT_EQ(to_text(rotate_clockwise(from_text("#####"))), "#/#/#/#/#");
    // A 1×1 grid is unchanged, and its value is kept as it is.
    EXPECT_EQ(rotate_clockwise(Grid{{7}}), Grid{{7}});
}

TEST(PieceCatalogue, Mirror) {
    const Grid g = {{1, 2, 3}, {4, 5, 6}};
    // Each row is reversed, while the order of the rows is kept.
    EXPECT_EQ(mirror(g), (Grid{{3, 2, 1}, {6, 5, 4}}));
    EXPECT_EQ(mirror(mirror(g)), g);
    EXPECT_EQ(to_text(mirror(from_text("##./.##"))), ".##/##.");
    // A one-column grid is its own mirror.
    EXPECT_EQ(to_text(mirror(from_text("#/#"))), "#/#");
}

// Ids run from 0 to 20, so 21 is the first id out of range, and 255 is far past it. Each call must
// throw FatalError rather than index past the table.
TEST(PieceCatalogue, InvalidPieceIdIsAFatalStop) {
    EXPECT_THROW(make_piece(21, 20), FatalError);
    EXPECT_THROW(base_grid(21), FatalError);
    EXPECT_THROW(piece_name(255), FatalError);
}

// Repeated calls for one side must return the same object, and a different side must return a
// different one. Sides 4 and 256, the two ends of the accepted range, are both accepted.
TEST(PieceCatalogue, ForSideReturnsOneSharedCatalogue) {
    const Catalogue& a = Catalogue::for_side(20);
    const Catalogue& b = Catalogue::for_side(20);
    EXPECT_EQ(&a, &b);
    EXPECT_NE(&a, &Catalogue::for_side(21));
    EXPECT_EQ(Catalogue::for_side(4).dim(), 4u);
    EXPECT_EQ(Catalogue::for_side(256).dim(), 256u);
}

TEST(PieceCatalogue, UnsupportedSidesAreFatalStopsNamingTheSide) {
    // 0, 1 and 3 lie below the smallest side of 4, and 257 and the larger values lie above 256.
    for (std::uint32_t dim : {0u, 1u, 3u, 257u, 1u << 20, 0xFFFFFFFFu}) {
        SCOPED_TRACE(dim);
        try {
            (void)Catalogue::for_side(dim);
            ADD_FAILURE() << "side " << dim << " accepted";
        } catch (const FatalError& e) {
            // The message must contain the side written in decimal.
            EXPECT_NE(e.message().find(std::to_string(dim)), std::string::npos) << e.message();
        }
    }
}

// The compact shapes used for move generation mirror the orientation records, numbered piece by
// piece in orientation order, and each piece lists every (shape, cell) pair once.
TEST(PieceCatalogue, ShapesMatchTheOrientations) {
    // index counts shapes across all pieces, so shapes are numbered consecutively: piece 0's
    // orientations first, then piece 1's, and so on.
    for (std::uint32_t dim : {4u, 9u, 20u}) {
        const Catalogue& cat = Catalogue::for_side(dim);
        std::uint32_t index = 0;
        for (PieceId id = 0; id < piece_count; ++id) {
            std::vector<std::pair<std::uint32_t, std::uint32_t>> expected_pairs;
            // index advances with j, so after each piece it is one past that piece's last shape.
            for (std::size_t j = 0; j < cat.piece(id).orientations.size(); ++j, ++index) {
                const Orientation& o = cat.piece(id).orientations[j];
                const Shape& s = cat.shape(index);
                EXPECT_EQ(s.piece, id);
                EXPECT_EQ(s.orientation, j);
                ASSERT_EQ(s.size, o.offsets.size());
                for (std::uint32_t k = 0; k < s.size; ++k) {
                    EXPECT_EQ(s.offsets[k], o.offsets[k]);
                    expected_pairs.emplace_back(index, k);
                }
            }
            std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
            // shape_cells may list its pairs in any order, so they are sorted before the
            // comparison. expected_pairs is already sorted, because index and k only ascend.
            for (const ShapeCell& sc : cat.shape_cells(id)) {
                pairs.emplace_back(sc.shape, sc.cell);
                ASSERT_LT(sc.shape, index);
                EXPECT_EQ(sc.offset, cat.shape(sc.shape).offsets[sc.cell]);
            }
            std::sort(pairs.begin(), pairs.end());
            EXPECT_EQ(pairs, expected_pairs) << "piece " << int(id);
        }
        // After the last piece, index must equal the total shape count.
        EXPECT_EQ(index, cat.shape_count());
    }
}

// Each shape's offset bits hold exactly its offsets, up to the reach, on small and large sides.
TEST(PieceCatalogue, OffsetBitsHoldTheShapesOffsets) {
    // For every k from 0 through offset_reach inclusive, shape_covers must be true exactly when k
    // is among the first s.size offsets. Entries past s.size are not searched.
    for (std::uint32_t dim : {4u, 20u, 256u}) {
        const Catalogue& cat = Catalogue::for_side(dim);
        for (std::uint32_t index = 0; index < cat.shape_count(); ++index) {
            const Shape& s = cat.shape(index);
            for (std::uint32_t k = 0; k <= cat.offset_reach(); ++k) {
                const bool listed = std::find(s.offsets.begin(), s.offsets.begin() + s.size, k) !=
                                    s.offsets.begin() + s.size;
                ASSERT_EQ(cat.shape_covers(index, k), listed)
                    << "side " << dim << ", shape " << index << ", offset " << k;
            }
        }
    }
}

// The pair sets move generation works from agree with the pairs themselves: each piece's set
// holds its own pairs, covering(bit) the pairs whose window holds that tile (the centre, which
// every pair covers, left out), and reach their union.
TEST(PieceCatalogue, PairSetsMatchThePairs) {
    // index numbers the pairs across all pieces in shape_cells order. shape_cell(index) must
    // return that same object, so the global pair numbering is the pieces' lists placed end to
    // end.
    const Catalogue& cat = Catalogue::for_side(20);
    Window reach;
    std::uint32_t index = 0;
    for (PieceId id = 0; id < piece_count; ++id) {
        for (const ShapeCell& sc : cat.shape_cells(id)) {
            EXPECT_EQ(&cat.shape_cell(index), &sc);
            for (PieceId other = 0; other < piece_count; ++other) {
                // Pair sets are read as 64-bit words: pair 70 sits in word 1, bit 6.
                const bool held = (cat.piece_pairs(other).bits[index / 64] >> index % 64) & 1u;
                EXPECT_EQ(held, other == id) << "pair " << index << ", piece " << int(other);
            }
            for (int bit = 0; bit < Window::bits; ++bit) {
                const bool covers = (cat.covering(bit).bits[index / 64] >> index % 64) & 1u;
                EXPECT_EQ(covers, bit != Window::centre && sc.cells.contains(bit))
                    << "pair " << index << ", bit " << bit;
            }
            EXPECT_TRUE(sc.cells.contains(Window::centre));
            reach |= sc.cells;
            ++index;
        }
    }
    // The centre tile is removed from the union, because covering() leaves it out as well.
    reach = reach & ~Window{1ull << Window::centre, 0};
    EXPECT_EQ(cat.reach().low, reach.low);
    EXPECT_EQ(cat.reach().high, reach.high);
}

// A window grown by one step holds each tile and its four edge neighbours inside the window,
// against a tile-by-tile count on random sets.
TEST(PieceCatalogue, GrownWindowAddsTheEdgeNeighbours) {
    // A fixed seed keeps the 500 windows the same on every run.
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 500; ++trial) {
        Window w;
        for (int bit = 0; bit < Window::bits; ++bit) {
            // The fill rate cycles from 0 to 36 percent in steps of 4 with trial % 10, so some
            // windows are empty and others dense.
            if (rng() % 100 < static_cast<std::uint64_t>(trial % 10) * 4) {
                // set takes a row and column relative to the centre, each from −radius to radius;
                // bit = row × side + column.
                w.set(bit / Window::side - Window::radius, bit % Window::side - Window::radius);
            }
        }
        Window expected;
        for (int bit = 0; bit < Window::bits; ++bit) {
            if (!w.contains(bit)) continue;
            const int dr = bit / Window::side - Window::radius;
            const int dc = bit % Window::side - Window::radius;
            for (const auto& [r, c] :
                 {std::pair{dr, dc}, {dr - 1, dc}, {dr + 1, dc}, {dr, dc - 1}, {dr, dc + 1}}) {
                // Neighbours that fall outside the window are dropped instead of wrapping onto
                // another row.
                if (std::abs(r) <= Window::radius && std::abs(c) <= Window::radius) {
                    expected.set(r, c);
                }
            }
        }
        const Window grown = w.grown();
        // Both words are compared, so tiles in either half of the window are checked.
        ASSERT_EQ(grown.low, expected.low) << "trial " << trial;
        ASSERT_EQ(grown.high, expected.high) << "trial " << trial;
    }
}

}  // namespace
}  // namespace tralix
