# The installed engine's public headers: the memory kernel's interface and
# the value types and errors it speaks. Everything else under src/ stays
# private to the engine's libraries.
set(QS_ENGINE_PUBLIC_HEADERS
  common/errors.hpp
  common/timefmt.hpp
  tessary_orvo/errors.hpp
  tessary_orvo/ingest/ack.hpp
  tessary_orvo/kernel/kernel_types.hpp
  tessary_orvo/kernel/memory_kernel.hpp
  tessary_orvo/memory/config.hpp
  tessary_orvo/memory/query_router/free_form_disagreement.hpp
  tessary_orvo/memory/state_index/records.hpp)
