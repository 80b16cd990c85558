// One chat source of the conversational memory for tests: tenant "t",
// project "p", subject "u", namespace "chat", conversation "c1", session
// "s-<ref>", valid from 2024-02-27.
#pragma once

#include <string>

#include "engine/memory/recall/card_loci/records.hpp"

namespace testsupport {

inline engine::memory::card_loci::SourceMemory chat_source(const std::string& text, const std::string& ref) {
  engine::memory::card_loci::SourceMemory m;
  m.tenant_id = "t";
  m.project_id = "p";
  m.subject_principal_id = "u";
  m.namespace_ = "chat";
  m.source_text = text;
  m.source_ref = ref;
  m.valid_from = "2024-02-27";
  m.extractor_version = "x/1";
  m.conversation_id = "c1";
  m.session_id = "s-" + ref;
  return m;
}

}  // namespace testsupport
