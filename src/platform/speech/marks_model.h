#pragma once

// What English decoders add for the spoken marks ("comma", "new paragraph"): the words their
// model lacks, and a small model of the marks interpolated with their language model. Includes
// pocketsphinx's headers, which only the speech library's own sources see.

#include <utility>

#include <pocketsphinx.h>
#include <sphinxbase/ngram_model.h>

namespace mv::linux_platform::speech_internal {

// The words English dictation speaks as marks that the model's language model lacks: without
// them the decoder hears "ellipsis" as "its religious". Pronunciations in the model's phones.
inline constexpr std::pair<const char*, const char*> kMarkWords[] = {
    {"semicolon", "S EH M IY K OW L AH N"},
    {"ellipsis", "IH L IH P S IH S"},
    {"paren", "P ER EH N"},
};

// Adds kMarkWords to the decoder's dictionary, and updates its search.
void addMarkWords(ps_decoder_t* decoder);

// Adds the marks' model to the decoder's set of language models; returns the general model,
// which the set keeps under "default". The set's words stay as they are (a new mapping of them
// crashes the search later): the marks' words the general model lacks come with addMarkWords().
ngram_model_t* addMarksModel(ps_decoder_t* decoder);

}  // namespace mv::linux_platform::speech_internal
