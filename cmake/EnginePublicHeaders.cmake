# The installed engine's public headers: the memory kernel's interface and
# the value types and errors it speaks. Everything else under src/ stays
# private to the engine's libraries.
set(QS_ENGINE_PUBLIC_HEADERS
  common/errors.hpp
  common/timefmt.hpp
  engine/errors.hpp
  engine/ingest/ack.hpp
  engine/kernel/kernel_types.hpp
  engine/kernel/memory_kernel.hpp
  engine/memory/config.hpp
  engine/memory/base/query_router/free_form_disagreement.hpp
  engine/memory/base/state_index/records.hpp)
