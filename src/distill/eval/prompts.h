// The system texts of the evaluation plane: the five metric criteria, the reply
// instructions every judge appends, the probe-expectation criterion and the seeder's
// instruction.
#pragma once

#include <string_view>

namespace rudivir::distill::eval {

extern const std::string_view kFaithfulnessPrompt;
extern const std::string_view kGroundednessPrompt;
extern const std::string_view kContextRelevancePrompt;
extern const std::string_view kAnswerRelevancePrompt;
extern const std::string_view kContextRecallPrompt;
// Appended to every judge's criterion after "\n\n".
extern const std::string_view kJudgeReplyInstructions;
extern const std::string_view kProbeExpectationPrompt;
extern const std::string_view kProbeSeederPrompt;

}  // namespace rudivir::distill::eval
