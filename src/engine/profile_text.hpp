// Text files that belong to the user (shell profiles, other tools' settings)
// and that this system edits by marked blocks or patches: reading them with
// every line end taken as "\n", replacing them in one step without changing
// their mode, owner or links, the one-time backup copy, and the refusal of a
// block whose end marker has gone missing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace engine {

/// A file holding a begin marker with no end marker before the next begin
/// marker (or the end of the file): stripping it would eat the user's lines.
class UnterminatedBlock : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The largest user file read (a longer one is an error).
inline constexpr std::size_t USER_FILE_LIMIT = 16u << 20;

/// The file's bytes, checked to be UTF-8: what the exact writers below work
/// on, so that line ends, lone CRs and a missing final line end stay as the
/// user wrote them. Throws as read_user_text.
std::string read_user_bytes(const std::filesystem::path& path);

/// A shell profile's bytes as they are, whatever they hold (only the
/// managed block is this system's; the rest is never decoded). Throws
/// std::filesystem::filesystem_error as read_file_bytes does (a file that
/// is not a regular file is refused without being opened for reading).
std::string read_profile_bytes(const std::filesystem::path& path);

/// Why the profile at `path` cannot be edited in place, followed by what
/// the user can do about it ("is read-only: make it writable (chmod u+w
/// …)"), or nullopt when it can (a missing file can be created). A file,
/// or the folder it would be made in (links followed), that belongs to a
/// user other than this one or root is refused. Reads nothing but metadata.
std::optional<std::string> profile_edit_problem(const std::filesystem::path& path);

/// The line end a file uses: "\r\n" when its first line end is CR LF,
/// else "\n".
std::string_view line_end_of(std::string_view raw);

/// The line end most of the file's lines use: "\r\n", "\n" or a lone
/// "\r", counted line by line (a tie goes to "\n", then "\r\n"); "\n"
/// for a file without any.
std::string_view dominant_line_end(std::string_view raw);

/// The profile exists and its owner may not write it (mode without u+w), or
/// this process may not: the user made it read-only, and it is left alone.
bool user_file_read_only(const std::filesystem::path& path);

/// `raw` with one marked block at its end. `block` is the block from its
/// begin marker to its end marker, lines joined by "\n" and no line end
/// after the end marker; its line ends become the file's own (or `eol`
/// when given: a shell reads a CR before a line feed as part of the line,
/// so shell profiles get "\n" whatever the user's lines use). A file
/// ending in a line end gets the block and a line end after it; a file
/// without a final line end gets a line end, then the block, and still no
/// final line end; an empty file gets the block and a line end. So
/// strip_marked_blocks_exact gives back exactly `raw`.
std::string append_marked_block(std::string_view raw, std::string_view block,
                                std::optional<std::string_view> eol = std::nullopt);

/// `raw` without its closed marked blocks, each taken with the line end
/// after its end marker; a block that ends the file without a line end is
/// taken with the line end before its begin marker instead (the one
/// append_marked_block put there). Everything else stays byte for byte.
std::string strip_marked_blocks_exact(std::string_view raw, std::string_view begin, std::string_view end);

/// Removes `dir` and its parents while they are empty, up to (not
/// including) `stop`; a folder outside `stop` is left alone. Errors are
/// ignored: a folder that holds anything stays.
void remove_empty_folders(const std::filesystem::path& dir, const std::filesystem::path& stop);

/// The file as UTF-8 text with CR LF and lone CR read as "\n". Throws
/// std::filesystem::filesystem_error (absence included) and
/// UnicodeDecodeError as read_utf8_file does; files up to USER_FILE_LIMIT.
std::string read_user_text(const std::filesystem::path& path);

/// Where a write of `path` must land: the file a symbolic link points at
/// (so a linked profile stays linked), else `path` itself.
std::filesystem::path user_file_target(const std::filesystem::path& path);

/// Replaces the file's content in one step (temporary sibling, flush,
/// rename) at user_file_target(path), keeping an existing file's mode and
/// owner. Throws std::filesystem::filesystem_error; the temporary sibling is
/// removed on failure and the file keeps its old content.
void replace_user_file(const std::filesystem::path& path, std::string_view content);

/// Copies `file` to `backup` byte for byte with its permission bits and
/// modification time, unless `backup` already exists (it is never
/// overwritten) or `file` does not. Returns whether the copy was made.
/// Throws std::filesystem::filesystem_error.
bool copy_backup_once(const std::filesystem::path& file, const std::filesystem::path& backup);

/// What goes with a block when it is stripped, after its end marker: one
/// line feed, all the whitespace, or the one line end (CR LF, LF or CR)
/// after it, or when the block ends the file, the line end before it.
enum class AfterBlock { one_line_feed, all_whitespace, its_own_line_end };

/// `text` without its marked blocks: each stretch from a `begin` marker to
/// the first `end` marker after it, with the line feed (or all the spaces,
/// tabs and line ends) right after it. A `begin` marker followed by another
/// `begin` before any `end` is not a block start (its lines are the user's),
/// and one without any `end` after it stays with everything that follows.
std::string strip_marked_blocks(std::string_view text, std::string_view begin, std::string_view end,
                                AfterBlock after);

/// The offset of the first `begin` marker that has no `end` marker after it
/// before the next `begin` marker; nullopt when every block is closed.
std::optional<std::size_t> unterminated_block(std::string_view text, std::string_view begin, std::string_view end);

/// Throws UnterminatedBlock naming `path` and the marker's line when `text`
/// (the file's content) has an unterminated block.
void refuse_unterminated_block(const std::filesystem::path& path, std::string_view text, std::string_view begin,
                               std::string_view end);

}  // namespace engine
