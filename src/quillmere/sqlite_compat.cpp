// Placeholder: the database driver entry lands here.
namespace quillmere {}
