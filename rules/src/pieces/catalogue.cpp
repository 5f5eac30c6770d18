/*
 * Builds, once per board side, the read-only tables that move generation reads. The constructor
 * expands each piece's orientations into shapes and then into (shape, cell) pairs, each pair
 * holding the shape's tiles in a window centred on that cell. From these it derives each shape's
 * offset bit set, each piece's pair set, the pairs covering each window tile, and the window tiles
 * any pair reaches. for_side hands out one catalogue per side, building it under a lock the first
 * time it is asked for.
 */
#include "pieces/catalogue.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/fatal_error.h"
#include "core/types.h"

namespace tralix {

void check_side(std::uint32_t dim) {
    if (dim < min_side || dim > max_side) {
        fatal_stop("Unsupported board side " + std::to_string(dim) + ": the side must be from " +
                   std::to_string(min_side) + " to " + std::to_string(max_side));
    }
}

// dim_ is declared before offset_words_, so offset_reach() already sees the side here; side 20
// gives a reach of 4 * 21 = 84 and 84 / 64 + 1 = 2 words per shape.
Catalogue::Catalogue(std::uint32_t dim) : dim_(dim), offset_words_(offset_reach() / 64 + 1) {
    for (PieceId id = 0; id < piece_count; ++id) {
        pieces_.push_back(make_piece(id, dim));
        // With the entry written after the loop, cell_begin_[id] to cell_begin_[id + 1] bounds
        // piece id's pairs in shape_cells_.
        cell_begin_[id] = static_cast<std::uint32_t>(shape_cells_.size());
        const Piece& piece = pieces_.back();
        for (std::size_t j = 0; j < piece.orientations.size(); ++j) {
            const Orientation& o = piece.orientations[j];
            Shape s;
            s.piece = id;
            s.orientation = static_cast<std::uint8_t>(j);
            s.size = static_cast<std::uint8_t>(o.offsets.size());
            // Grid position of each filled cell, in the same row-major order as the offsets.
            std::array<int, 5> rows{}, columns{};
            std::size_t k = 0;
            for (std::size_t r = 0; r < o.grid.size(); ++r) {
                for (std::size_t c = 0; c < o.grid[r].size(); ++c) {
                    if (o.grid[r][c] == 0) continue;
                    s.offsets[k] = o.offsets[k];
                    rows[k] = static_cast<int>(r);
                    columns[k] = static_cast<int>(c);
                    ++k;
                }
            }
            const auto shape_index = static_cast<std::uint16_t>(shapes_.size());
            for (std::uint8_t cell = 0; cell < s.size; ++cell) {
                ShapeCell sc;
                for (std::uint8_t other = 0; other < s.size; ++other) {
                    // Each other cell is placed by its grid distance from this cell, so this cell
                    // sits at the centre; a cell at (0, 1) and another at (1, 0) give set(1, -1).
                    sc.cells.set(rows[other] - rows[cell], columns[other] - columns[cell]);
                }
                sc.offset = s.offsets[cell];
                sc.shape = shape_index;
                sc.cell = cell;
                shape_cells_.push_back(sc);
            }
            shapes_.push_back(s);
        }
    }
    cell_begin_[piece_count] = static_cast<std::uint32_t>(shape_cells_.size());
    offset_bits_.assign(shapes_.size() * offset_words_, 0);
    for (std::size_t index = 0; index < shapes_.size(); ++index) {
        const Shape& shape = shapes_[index];
        for (std::uint32_t i = 0; i < shape.size; ++i) {
            const std::uint32_t offset = shape.offsets[i];
            // An offset past the reach would index outside the shape's offset_words_ words in
            // shape_covers.
            if (offset > offset_reach()) fatal_stop("a shape reaches beyond the window");
            offset_bits_[index * offset_words_ + offset / 64] |= 1ull << (offset % 64);
        }
    }
    // Checked before any add, so no index overflows a PairSet's 448 bits.
    if (shape_cells_.size() > PairSet::words * 64) {
        fatal_stop("the catalogue's " + std::to_string(shape_cells_.size()) +
                   " (shape, cell) pairs exceed a pair set");
    }
    for (PieceId id = 0; id < piece_count; ++id) {
        for (std::uint32_t index = cell_begin_[id]; index < cell_begin_[id + 1]; ++index) {
            piece_pairs_[id].add(index);
            shape_cells_[index].cells.for_each_bit([&](int bit) {
                // Every pair covers the centre with its own cell, so the centre would carry no
                // information; find_valid_moves tests it separately.
                if (bit == Window::centre) return;
                covering_[static_cast<std::size_t>(bit)].add(index);
                // The bit is turned back into a position: bit 31 is row 31 / 9 = 3 and column 31 %
                // 9 = 4, so (dr, dc) = (-1, 0).
                reach_.set(bit / Window::side - Window::radius,
                           bit % Window::side - Window::radius);
            });
        }
    }
}

const Catalogue& Catalogue::for_side(std::uint32_t dim) {
    check_side(dim);
    // Built once per side and never freed, so references stay valid for the process's life.
    static std::array<std::atomic<const Catalogue*>, max_side + 1> built{};
    static std::mutex building;
    if (const Catalogue* c = built[dim].load(std::memory_order_acquire)) return *c;
    std::lock_guard lock(building);
    // Checked again under the lock so that two threads arriving together build only one catalogue.
    if (const Catalogue* c = built[dim].load(std::memory_order_acquire)) return *c;
    const Catalogue* c = new Catalogue(dim);
    built[dim].store(c, std::memory_order_release);
    return *c;
}

}  // namespace tralix
