// Placeholder: the per-user paths land here.
namespace tessary_orvo {}
