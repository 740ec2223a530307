// A browser's codec list and a request's query: every media asks for the codecs it names, in
// the order they came, and the answer's MIME text names only codecs a player knows.
#include <string>

#include "fuzz_input.h"
#include "relay/pkg/mp4/mp4.h"

using namespace vidaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool audio = in.Byte() & 1;
  const auto rest = in.Rest();
  const std::string text(rest.begin(), rest.end());

  const core::Medias medias = mp4::ParseCodecs(text, audio);
  fuzz::Check(medias.size() <= 2, "at most a video and an audio media");
  std::vector<core::CodecPtr> codecs;
  for (const auto& m : medias) {
    fuzz::Check(!m->Codecs.empty(), "no empty media");
    fuzz::Check(audio || m->Kind == core::kKindVideo, "audio only when wanted");
    codecs.insert(codecs.end(), m->Codecs.begin(), m->Codecs.end());
  }
  const std::string mime = mp4::ContentType(codecs);
  fuzz::Check(mime.starts_with("video/mp4; codecs=\"") && mime.ends_with("\""), "content type");

  // The same text as a query: "key=value&key=value".
  mp4::Query query;
  size_t from = 0;
  while (from <= text.size()) {
    size_t amp = text.find('&', from);
    if (amp == std::string::npos) amp = text.size();
    const std::string pair = text.substr(from, amp - from);
    const size_t eq = pair.find('=');
    query[pair.substr(0, eq)].push_back(eq == std::string::npos ? "" : pair.substr(eq + 1));
    from = amp + 1;
  }
  const core::Medias asked = mp4::ParseQuery(query);
  if (query.count("mp4")) fuzz::Check(asked.size() == 2, "mp4 asks for video and audio");
  return 0;
}
