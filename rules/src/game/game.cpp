/*
 * Runs turns as single-tile steps. apply_move checks a tile against the sorted valid tiles, lays
 * it and narrows the candidate codes; when no valid tile is left, finish_piece takes the first
 * remaining candidate, removes its piece and next_turn generates moves for the next player who can
 * move. lay_tiles and complete_turn split the same work so a search can store the TurnStart and
 * replay it later without narrowing or generating moves again.
 */
#include "game/game.h"

#include <algorithm>

#include "core/fatal_error.h"

namespace tralix {

Game::Game(std::uint32_t dim) : board_(dim) {
    // Player 0's candidates must exist before the first consistency check compares them.
    find_valid_moves();
    stop_if_inconsistent();
}

void Game::stop_if_inconsistent() const {
#ifdef TRALIX_CHECK_CONSISTENCY
    if (std::optional<std::string> mismatch = check_consistency()) {
        fatal_stop("inconsistent game at the turn start after " + std::to_string(history_.size()) +
                   " moves: " + *mismatch);
    }
#endif
}

bool Game::covers(PlacementCode code, Tile tile) const {
    const Tile anchor = placement_anchor(code);
    const Catalogue& catalogue = board_.catalogue();
    // tile >= anchor is tested first because tile - anchor is unsigned and would otherwise wrap to
    // a huge offset.
    return tile >= anchor && tile - anchor <= catalogue.offset_reach() &&
           catalogue.shape_covers(placement_shape(code), tile - anchor);
}

std::optional<std::string> Game::apply_move(Tile tile) {
    // binary_search relies on valid_tiles_ being ascending; the check comes before lay, so a
    // refused tile changes nothing.
    if (!std::binary_search(valid_tiles_.begin(), valid_tiles_.end(), tile)) {
        return "Invalid move - Player " + std::to_string(current_player_) + ", Tile " +
               std::to_string(tile);
    }
    lay(tile);

    // Narrow: keep the candidates that also cover this tile (the set behind it).
    narrow({&tile, 1});
    // A valid tile left means some candidate still extends the laid tiles, so the turn continues.
    if (!valid_tiles_.empty()) return std::nullopt;

    // No candidate extends the tiles laid: they form the one remaining placement.
    if (candidates_.empty()) return "valid_moves must be non-empty";
    finish_piece();
    return std::nullopt;
}

bool Game::lay_tiles(std::span<const Tile> tiles, TurnStart* turn_start) {
    for (Tile tile : tiles) lay(tile);
    narrow(tiles);
    // Every tile is laid before the single narrow, so an empty candidate list means the tiles
    // together fit no placement.
    if (candidates_.empty()) fatal_stop("no candidate placement covers the tiles laid together");
    if (!valid_tiles_.empty()) return false;
    const PieceId completed = finish_piece();
    if (turn_start != nullptr) {
        // Copied after finish_piece, so the snapshot already belongs to the next player to move.
        turn_start->candidates = candidates_;
        turn_start->valid_tiles = valid_tiles_;
        turn_start->completed = completed;
        turn_start->player = current_player_;
        turn_start->finished = finished_;
    }
    return true;
}

void Game::complete_turn(std::span<const Tile> tiles, const TurnStart& turn_start) {
    for (Tile tile : tiles) lay(tile);
    const Player player = current_player_;
    const Hand& hand = board_.hand(player);
    std::uint32_t index = 0;
    while (index < hand.size() && hand[index] != turn_start.completed) ++index;
    if (index == hand.size()) fatal_stop("the completed piece is not in the hand");
    last_size_[player] = board_.piece_in_hand(player, index).size;
    board_.remove_piece(player, index);
    current_player_ = turn_start.player;
    finished_ = turn_start.finished;
    candidates_.assign(turn_start.candidates.begin(), turn_start.candidates.end());
    valid_tiles_.assign(turn_start.valid_tiles.begin(), turn_start.valid_tiles.end());
    stop_if_inconsistent();
}

void Game::lay(Tile tile) {
    // The range test comes first so cell() is never read off the board.
    if (tile >= board_.tile_count() || (board_.cell(tile) & owner_mask) != 0) {
        fatal_stop("tile " + std::to_string(tile) + " is not free");
    }
    board_.place_tile(tile, current_player_);
    history_.push_back({current_player_, tile});
}

PieceId Game::finish_piece() {
    const Player player = current_player_;
    const Placement done = decode(candidates_.front());
    // The catalogue id is read before remove_piece shifts the hand, and decode must run before
    // next_turn changes current_player_.
    const PieceId completed = board_.hand(player)[done.piece];
    last_size_[player] = board_.piece_in_hand(player, done.piece).size;
    board_.remove_piece(player, done.piece);
    next_turn();
    stop_if_inconsistent();
    return completed;
}

void Game::next_turn() {
    // Stops with all players retired; otherwise returns at the first player with a valid tile,
    // retiring each one found without.
    while (!is_over()) {
        current_player_ = (current_player_ + 1) % player_count;
        if (finished_[current_player_]) {
            // A retired player's corner set only shrinks: it has no moves, no need to search.
            candidates_.clear();
            valid_tiles_.clear();
            continue;
        }
        find_valid_moves();
        if (!valid_tiles_.empty()) return;
        finished_[current_player_] = true;
    }
}

std::array<float, 4> Game::outcome() const {
    const std::array<std::int32_t, 4> s = board_.scores(last_size_);
    std::int32_t best = s[0];
    std::uint32_t winners = 1;
    for (Player p = 1; p < player_count; ++p) {
        if (s[p] > best) {
            best = s[p];
            winners = 1;
        } else if (s[p] == best) {
            ++winners;
        }
    }
    // Ties share: scores 5, 9, 9, 2 give 0, 0.5, 0.5, 0.
    const float share = 1.0f / static_cast<float>(winners);
    std::array<float, 4> result{};
    for (Player p = 0; p < player_count; ++p) result[p] = s[p] == best ? share : 0.0f;
    return result;
}

Placement Game::decode(PlacementCode code) const {
    // Candidates are codes of (catalogue shape, anchor); the piece is named by its place in
    // the hand of the player to move.
    const Shape& shape = board_.catalogue().shape(placement_shape(code));
    const Hand& hand = board_.hand(current_player_);
    std::uint32_t index = 0;
    while (index < hand.size() && hand[index] != shape.piece) ++index;
    return {index, shape.orientation, placement_anchor(code)};
}

std::vector<Placement> Game::placements() const {
    std::vector<Placement> out;
    for (PlacementCode code : candidates_) out.push_back(decode(code));
    // Sorted by the defaulted comparison: piece, then orientation, then anchor.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<Placement> Game::placements_covering(Tile tile) const {
    std::vector<Placement> out;
    if (!std::binary_search(valid_tiles_.begin(), valid_tiles_.end(), tile)) return out;
    for (PlacementCode code : candidates_) {
        if (covers(code, tile)) out.push_back(decode(code));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tralix
