#pragma once

#include <QString>

namespace fuzz {

// Empty when db::splitScript and db::isCommentOnly keep their promises on this script,
// otherwise what went wrong. Shared by the libFuzzer harness and the corpus replay.
QString splitFault(const QString& script);

} // namespace fuzz
