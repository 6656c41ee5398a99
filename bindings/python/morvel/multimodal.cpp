// The media classes: images, audio and mixed inputs, the vision and audio processors and
// the orchestrator that routes an input's items to them.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/debug_text.h"
#include "governance_area.h"
#include "llm_area.h"
#include "morvel_agents/multimodal/media.h"
#include "morvel_agents/multimodal/processors.h"
#include "morvel_agents/multimodal/providers.h"
#include "async_bridge.h"
#include "toolkit/sequence.h"

namespace rudivir::python::governance_area {
namespace {

namespace mm = morvel_agents;

// Wraps the native media types as Python classes. Arguments arrive as raw handles, are converted
// one by one to native values, and only then reach the native constructors and processors, so a
// bad argument raises before any work starts. Images and audio clips stay fixed once built, while
// the mixed input and the orchestrator can change and carry a borrow flag that their methods take.
// Calls that analyse, transcribe or process wait on the object's own runtime and turn a failure
// into a Python exception. register_multimodal puts the finished classes into the module.
struct ImageInputObject {
  mm::ImageInput value;
};
struct AudioInputObject {
  mm::AudioInput value;
};
// Grows through its methods and the prompt setter, each under the exclusive borrow.
struct MultimodalInputObject {
  // Taken shared by the readers and exclusive by the writers, so the item list and the prompt
  // cannot change while a method is reading or copying them.
  BorrowFlag borrow;
  mm::MultimodalInput value;
};
// Each processor and orchestrator waits on a pool of its own, whose threads start with
// its first call.
struct VisionProcessorObject {
  mm::VisionProcessor value;
  // Declared after value, so it is destroyed first, while the processor still exists. Keep this
  // order if members are added.
  GuardedRuntime runtime;
};
struct AudioProcessorObject {
  mm::AudioProcessor value;
  GuardedRuntime runtime;
};
// The constructor takes only the pool; value and client stay null until the Python initialiser in
// define_orchestrator fills them. The methods dereference value without a check, so no instance
// may reach Python before that. Members are destroyed in reverse order, which takes the runtime
// down ahead of the orchestrator.
struct OrchestratorObject {
  explicit OrchestratorObject(GuardedRuntime pool) : runtime(std::move(pool)) {}
  BorrowFlag borrow;
  std::unique_ptr<mm::MultimodalOrchestrator> value;
  std::shared_ptr<const morvel::LlmClient> client;
  GuardedRuntime runtime;
};

// Gives a failed pool creation the Python type RuntimeError, with the cause appended to a fixed
// text. The prefix differs between the two processors and the orchestrator.
GuardedRuntime media_runtime(const char* prefix) {
  try {
    return GuardedRuntime::create(prefix);
  } catch (const std::exception& e) {
    throw_python(PyExc_RuntimeError, std::string("failed to create the asynchronous runtime: ") + e.what());
  }
}

// The outcome of one wait on a media pool; a failure raises RuntimeError "<what>: <text>".
template <typename T>
T media_outcome(std::expected<std::expected<T, morvel::AgentError>, BridgeError> outcome, std::string_view what) {
  // Two layers can fail. The outer one is the bridge, whose message is raised as it stands; the
  // inner one is the agent call, which gets the prefix. With what set to "transcription failed"
  // and an inner message of "timeout", Python sees "transcription failed: timeout". The
  // dereferences that follow rely on throw_python leaving by exception.
  if (!outcome) throw_python(PyExc_RuntimeError, outcome.error().message);
  if (!*outcome) throw_python(PyExc_RuntimeError, std::string(what) + ": " + outcome->error().message());
  return std::move(**outcome);
}

// These class records have static lifetime because two stages share them: register_multimodal
// passes them to area_class, and the argument checks later use the three input records to
// recognise instances.
ClassType image_input_class{"ImageInput"};
ClassType audio_input_class{"AudioInput"};
ClassType multimodal_input_class{"MultimodalInput"};
ClassType vision_processor_class{"VisionProcessor"};
ClassType audio_processor_class{"AudioProcessor"};
ClassType orchestrator_class{"MultimodalOrchestrator"};

// The name given here is the keyword that Python callers use, so it must be changed together with
// the matching py::arg.
std::string text_argument(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// Only None becomes an absent value. An empty string stays a present, empty text, and goes on to
// whatever parser or constructor follows.
std::optional<std::string> optional_text_argument(std::string_view name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return text_argument(name, value);
}

// Keeps an absent text apart from an empty one in the repr: the first prints None, the second
// prints Some(...) around its debug form.
std::string optional_form(const std::optional<std::string>& text) {
  return text ? "Some(" + core::debug_str(*text) + ")" : "None";
}

py::object optional_text(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return to_py_str(*text);
}

// The std::string is a byte container here, not text: it carries its own length, so zero bytes
// inside the media survive.
std::string bytes_argument(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_byte_sequence(value); });
}

// Refused media become ValueError with the native message unchanged. The from_file constructors
// pass through here too, so a file that cannot be loaded is also a ValueError, not an OSError.
template <typename Media>
Media unwrap_media(std::expected<Media, morvel::AgentError> media) {
  if (!media) throw_python(PyExc_ValueError, media.error().message());
  return std::move(*media);
}

// The reference points into the Python object. The callers copy it into a local at once, so a long
// wait does not depend on that object.
const mm::AudioInput& audio_argument(py::handle object) {
  return instance_argument<AudioInputObject>(object, audio_input_class, "audio").value;
}

// Exposes no setter, which is why the readers take a const self and need no borrow flag. Adding a
// mutating method would mean adding one, as MultimodalInputObject has.
void define_image_input(py::class_<ImageInputObject>& cls) {
  cls.def(py::init([](py::handle data, py::handle format, py::handle description) {
            // Each conversion is a statement of its own because C++ leaves the evaluation order of
            // function arguments open. Written this way, a call with several bad arguments reports
            // the leftmost one first.
            std::string bytes = bytes_argument("data", data);
            std::string fmt = text_argument("format", format);
            auto text = optional_text_argument("description", description);
            return ImageInputObject{unwrap_media(mm::ImageInput::create(std::move(bytes), fmt, std::move(text)))};
          }),
          py::arg("data"), py::arg("format"), py::arg("description") = py::none());
  using Self = const ImageInputObject&;
  // Builds a new bytes object on each read, so a caller who needs the data repeatedly should keep
  // the result instead of reading the property in a loop.
  cls.def_property_readonly("data", [](Self self) { return py::bytes(self.value.data); });
  cls.def_property_readonly("format", [](Self self) { return to_py_str(mm::format_name(self.value.format)); });
  cls.def_property_readonly("description", [](Self self) { return optional_text(self.value.description); });
  // Takes no description, unlike the constructor; a caller who wants one has to decode the data
  // and use the constructor.
  cls.def_static(
      "from_base64",
      [](py::handle encoded, py::handle format) {
        std::string text = text_argument("encoded", encoded);
        std::string fmt = text_argument("format", format);
        return ImageInputObject{unwrap_media(mm::ImageInput::from_base64(text, fmt))};
      },
      py::arg("encoded"), py::arg("format"));
  cls.def_static(
      "from_file",
      [](py::handle path) { return ImageInputObject{unwrap_media(mm::ImageInput::from_file(text_argument("path", path)))}; },
      py::arg("path"));
  cls.def("to_base64", [](Self self) { return to_py_str(self.value.to_base64()); });
  cls.def("to_data_uri", [](Self self) { return to_py_str(self.value.to_data_uri()); });
  // Shows the byte count in place of the bytes, so printing a large image stays cheap. Three bytes
  // without a description end in "size=3, description=None)".
  define_repr(cls, [](Self self) {
    return "ImageInput(format='" + std::string(mm::format_name(self.value.format)) +
           "', size=" + std::to_string(self.value.data.size()) + ", description=" +
           optional_form(self.value.description) + ")";
  });
}

// Follows the same pattern as the image class, with a language in place of the description and no
// data URI. It is also fixed after construction, so its readers need no borrow.
void define_audio_input(py::class_<AudioInputObject>& cls) {
  cls.def(py::init([](py::handle data, py::handle format, py::handle language) {
            std::string bytes = bytes_argument("data", data);
            std::string fmt = text_argument("format", format);
            auto text = optional_text_argument("language", language);
            return AudioInputObject{unwrap_media(mm::AudioInput::create(std::move(bytes), fmt, std::move(text)))};
          }),
          py::arg("data"), py::arg("format"), py::arg("language") = py::none());
  using Self = const AudioInputObject&;
  cls.def_property_readonly("data", [](Self self) { return py::bytes(self.value.data); });
  cls.def_property_readonly("format", [](Self self) { return to_py_str(mm::format_name(self.value.format)); });
  cls.def_property_readonly("language", [](Self self) { return optional_text(self.value.language); });
  cls.def_static(
      "from_base64",
      [](py::handle encoded, py::handle format) {
        std::string text = text_argument("encoded", encoded);
        std::string fmt = text_argument("format", format);
        return AudioInputObject{unwrap_media(mm::AudioInput::from_base64(text, fmt))};
      },
      py::arg("encoded"), py::arg("format"));
  cls.def_static(
      "from_file",
      [](py::handle path) { return AudioInputObject{unwrap_media(mm::AudioInput::from_file(text_argument("path", path)))}; },
      py::arg("path"));
  cls.def("to_base64", [](Self self) { return to_py_str(self.value.to_base64()); });
  define_repr(cls, [](Self self) {
    return "AudioInput(format='" + std::string(mm::format_name(self.value.format)) +
           "', size=" + std::to_string(self.value.data.size()) + ", language=" + optional_form(self.value.language) +
           ")";
  });
}

void define_multimodal_input(py::class_<MultimodalInputObject>& cls) {
  // Built on the heap and handed over by pointer, so the borrow flag never has to be copied or
  // moved.
  cls.def(py::init([] { return std::make_unique<MultimodalInputObject>(); }));
  cls.def(
      "add_text",
      [](MultimodalInputObject& self, py::handle text) {
        // Conversion comes before the borrow, so a rejected argument leaves the input untouched
        // and the exclusive borrow lasts only for the append. The other writers of this class keep
        // the same order.
        std::string value = text_argument("text", text);
        ExclusiveBorrow borrow(self.borrow);
        self.value.add_text(std::move(value));
      },
      py::arg("text"));
  cls.def(
      "add_image",
      [](MultimodalInputObject& self, py::handle image) {
        // Copies the whole image, bytes included. The item in the list is then independent of the
        // Python object it came from, and adding one image twice stores it twice.
        mm::ImageInput value = instance_argument<ImageInputObject>(image, image_input_class, "image").value;
        ExclusiveBorrow borrow(self.borrow);
        self.value.add_image(std::move(value));
      },
      py::arg("image"));
  cls.def(
      "add_audio",
      [](MultimodalInputObject& self, py::handle audio) {
        mm::AudioInput value = audio_argument(audio);
        ExclusiveBorrow borrow(self.borrow);
        self.value.add_audio(std::move(value));
      },
      py::arg("audio"));
  cls.def("len", [](MultimodalInputObject& self) {
    SharedBorrow borrow(self.borrow);
    return self.value.size();
  });
  cls.def("__len__", [](MultimodalInputObject& self) {
    SharedBorrow borrow(self.borrow);
    return self.value.size();
  });
  // Assigning None clears the prompt, while assigning an empty string stores an empty prompt; the
  // getter returns the two differently.
  cls.def_property(
      "prompt",
      [](MultimodalInputObject& self) {
        SharedBorrow borrow(self.borrow);
        return optional_text(self.value.prompt);
      },
      [](MultimodalInputObject& self, py::handle prompt) {
        std::optional<std::string> value = optional_text_argument("prompt", prompt);
        ExclusiveBorrow borrow(self.borrow);
        self.value.prompt = std::move(value);
      });
  cls.def("__repr__", [](MultimodalInputObject& self) {
    SharedBorrow borrow(self.borrow);
    std::size_t text = 0, images = 0, audio = 0;
    // An item holds one alternative at a time, and each test adds 0 or 1, so the loop tallies the
    // kinds in one pass. Two texts and one image without a prompt give "MultimodalInput(text=2,
    // images=1, audio=0, prompt=None)".
    for (const auto& item : self.value.items) {
      text += std::holds_alternative<std::string>(item);
      images += std::holds_alternative<mm::ImageInput>(item);
      audio += std::holds_alternative<mm::AudioInput>(item);
    }
    return to_py_str("MultimodalInput(text=" + std::to_string(text) + ", images=" + std::to_string(images) +
                     ", audio=" + std::to_string(audio) + ", prompt=" + optional_form(self.value.prompt) + ")");
  });
  // Reads the attribute at this moment, so it has to come after the definition of __repr__.
  cls.attr("__str__") = cls.attr("__repr__");
}

// Yields two handles: the client itself and its governance, which may be null. An object that
// client_handles does not recognise is refused as not being an LlmClient.
llm_area::ClientHandles client_argument(py::handle object) {
  return argument("llm_client", [&] {
    auto handles = llm_area::client_handles(object);
    if (!handles) throw_not_instance(object, "LlmClient");
    return std::move(*handles);
  });
}

// An unknown name for a provider or detail level is a ValueError, in line with the other bad
// argument values, and not the RuntimeError used for failed calls.
template <typename Value>
Value read_choice(std::expected<Value, mm::MultimodalError> parsed) {
  if (!parsed) throw_python(PyExc_ValueError, parsed.error().display());
  return *parsed;
}

// Every argument converted first; then the provider, then the detail level.
mm::VisionProcessor vision_processor(py::handle provider, py::handle llm_client, py::handle detail_level,
                                     py::handle model) {
  // An unknown provider combined with a model that is not text therefore reports the model,
  // because the provider name is parsed only after the last conversion.
  std::string provider_text = text_argument("provider", provider);
  llm_area::ClientHandles client = client_argument(llm_client);
  std::optional<std::string> detail = optional_text_argument("detail_level", detail_level);
  std::optional<std::string> model_name = optional_text_argument("model", model);
  mm::VisionProcessor out;
  out.provider = read_choice(mm::parse_vision_provider(provider_text));
  // The default applies only when detail_level is None. An empty string is handed to the parser
  // like any other name.
  out.detail = detail ? read_choice(mm::parse_detail_level(*detail)) : mm::kDefaultDetailLevel;
  out.model = std::move(model_name);
  out.client = std::move(client.client);
  // The client's governance goes along with the client, so a processor built from a governed
  // client receives the same interceptor. It may be null, and is assigned without a check.
  out.interceptor = std::move(client.governance);
  return out;
}

// Works in the same order as vision_processor, without a detail level. Both the Python class and
// the orchestrator's setter build through this function, so they accept the same values and raise
// the same errors.
mm::AudioProcessor audio_processor(py::handle provider, py::handle llm_client, py::handle model) {
  std::string provider_text = text_argument("provider", provider);
  llm_area::ClientHandles client = client_argument(llm_client);
  std::optional<std::string> model_name = optional_text_argument("model", model);
  mm::AudioProcessor out;
  out.provider = read_choice(mm::parse_audio_provider(provider_text));
  out.model = std::move(model_name);
  out.client = std::move(client.client);
  out.interceptor = std::move(client.governance);
  return out;
}

void define_vision_processor(py::class_<VisionProcessorObject>& cls) {
  cls.def(py::init([](py::handle provider, py::handle llm_client, py::handle detail_level, py::handle model) {
            // The processor is built before the pool, so a bad argument raises without a runtime
            // having been created.
            mm::VisionProcessor value = vision_processor(provider, llm_client, detail_level, model);
            return VisionProcessorObject{std::move(value), media_runtime("rudivir-vision")};
          }),
          py::arg("provider"), py::arg("llm_client"), py::arg("detail_level") = py::none(),
          py::arg("model") = py::none());
  using Self = const VisionProcessorObject&;
  cls.def(
      "analyze",
      [](Self self, py::handle image, py::handle prompt) {
        // The local copy must outlive the wait below, since analyze receives it while block_on is
        // still running the work.
        mm::ImageInput picture = instance_argument<ImageInputObject>(image, image_input_class, "image").value;
        std::string text = text_argument("prompt", prompt);
        return to_py_str(media_outcome(python::block_on(self.runtime.get(), self.value.analyze(picture, std::move(text))),
                                       "vision analysis failed"));
      },
      py::arg("image"), py::arg("prompt"));
  cls.def(
      "analyze_file",
      [](Self self, py::handle path, py::handle prompt) {
        std::string file = text_argument("path", path);
        std::string text = text_argument("prompt", prompt);
        // The file is read after both texts are converted, so a bad prompt costs no disk access. A
        // file that fails to load raises ValueError; a failure of the analysis itself raises
        // RuntimeError.
        mm::ImageInput picture = unwrap_media(mm::ImageInput::from_file(file));
        return to_py_str(media_outcome(python::block_on(self.runtime.get(), self.value.analyze(picture, std::move(text))),
                                       "vision analysis failed"));
      },
      py::arg("path"), py::arg("prompt"));
  cls.def(
      "analyze_batch",
      [](Self self, py::handle images, py::handle prompt) {
        std::vector<mm::ImageInput> pictures;
        // The loop runs inside argument, so a wrong item is reported under "images". One item of
        // another type rejects the whole call before anything is sent.
        argument("images", [&] {
          for (const py::object& item : sequence_items(images)) {
            if (!is_instance_of(item, image_input_class)) throw_not_instance(item, "ImageInput");
            pictures.push_back(instance_value<ImageInputObject>(item).value);
          }
        });
        std::string text = text_argument("prompt", prompt);
        // Checked after the prompt is converted, so an empty list with a bad prompt reports the
        // prompt. An empty list never reaches the processor.
        if (pictures.empty()) throw_python(PyExc_ValueError, "analyze_batch requires at least one image");
        // The batch succeeds or fails as a whole: media_outcome yields either the full list of
        // answers or an exception, so no partial answers reach Python.
        std::vector<std::string> answers = media_outcome(
            python::block_on(self.runtime.get(), self.value.analyze_batch(pictures, std::move(text))), "batch analysis failed");
        py::list out;
        for (const std::string& answer : answers) out.append(to_py_str(answer));
        return out;
      },
      py::arg("images"), py::arg("prompt"));
  cls.def_property_readonly("provider", [](Self self) { return to_py_str(mm::provider_name(self.value.provider)); });
  cls.def_property_readonly("detail_level",
                            [](Self self) { return to_py_str(mm::detail_level_name(self.value.detail)); });
  define_repr(cls, [](Self self) {
    return "VisionProcessor(provider='" + std::string(mm::provider_name(self.value.provider)) + "', detail_level='" +
           std::string(mm::detail_level_name(self.value.detail)) + "')";
  });
}

void define_audio_processor(py::class_<AudioProcessorObject>& cls) {
  cls.def(py::init([](py::handle provider, py::handle llm_client, py::handle model) {
            // As with the vision class, the arguments are validated first and the pool is created
            // last.
            mm::AudioProcessor value = audio_processor(provider, llm_client, model);
            return AudioProcessorObject{std::move(value), media_runtime("rudivir-audio")};
          }),
          py::arg("provider"), py::arg("llm_client"), py::arg("model") = py::none());
  using Self = const AudioProcessorObject&;
  cls.def(
      "transcribe",
      [](Self self, py::handle audio) {
        mm::AudioInput clip = audio_argument(audio);
        return to_py_str(media_outcome(python::block_on(self.runtime.get(), self.value.transcribe(clip)), "transcription failed"));
      },
      py::arg("audio"));
  cls.def(
      "transcribe_file",
      [](Self self, py::handle path) {
        // Loading happens outside the wait, so an unreadable file is a ValueError and only the
        // transcription step can give the "transcription failed" text.
        mm::AudioInput clip = unwrap_media(mm::AudioInput::from_file(text_argument("path", path)));
        return to_py_str(media_outcome(python::block_on(self.runtime.get(), self.value.transcribe(clip)), "transcription failed"));
      },
      py::arg("path"));
  cls.def(
      "transcribe_with_timestamps",
      [](Self self, py::handle audio) {
        mm::AudioInput clip = audio_argument(audio);
        mm::TimestampedTranscription transcript = media_outcome(
            python::block_on(self.runtime.get(), self.value.transcribe_with_timestamps(clip)), "transcription with timestamps failed");
        // The result is plain Python data: a dict with "text" and "segments", where each segment
        // is a dict with "start" and "end" as floats and its own "text". Without segments the list
        // is present but empty, so callers can loop over it unconditionally.
        py::dict out;
        out["text"] = to_py_str(transcript.text);
        py::list segments;
        for (const mm::TranscriptSegment& segment : transcript.segments) {
          py::dict entry;
          entry["start"] = py::float_(segment.start);
          entry["end"] = py::float_(segment.end);
          entry["text"] = to_py_str(segment.text);
          segments.append(entry);
        }
        out["segments"] = segments;
        return out;
      },
      py::arg("audio"));
  define_repr(cls, [](const AudioProcessorObject& self) {
    return "AudioProcessor(provider='" + std::string(mm::provider_name(self.value.provider)) + "')";
  });
  cls.def_property_readonly("provider", [](const AudioProcessorObject& self) {
    return to_py_str(mm::provider_name(self.value.provider));
  });
}

void define_orchestrator(py::class_<OrchestratorObject>& cls) {
  cls.def(py::init([](py::handle llm_client, py::handle synthesis_model) {
            llm_area::ClientHandles client = client_argument(llm_client);
            std::optional<std::string> model = optional_text_argument("synthesis_model", synthesis_model);
            // Both arguments are converted by now, so a refused client leaves no pool behind.
            auto out = std::make_unique<OrchestratorObject>(media_runtime("rudivir-multimodal"));
            // The client is passed here without a move because it is needed once more below.
            // Moving it into out->client first would hand the orchestrator an empty pointer.
            out->value = std::make_unique<mm::MultimodalOrchestrator>(client.client, std::move(model));
            // The interceptor is set only when the client brings governance, so an ungoverned
            // client leaves the orchestrator's own initial state alone.
            if (client.governance) out->value->set_interceptor(client.governance);
            out->client = std::move(client.client);
            return out;
          }),
          py::arg("llm_client"), py::arg("synthesis_model") = py::none());
  cls.def(
      "set_vision_processor",
      [](OrchestratorObject& self, py::handle provider, py::handle llm_client, py::handle detail_level,
         py::handle model) {
        // The processor is complete before the borrow is taken, so an unknown provider or a bad
        // client leaves the orchestrator as it was. The llm_client given here belongs to this
        // processor and may differ from the orchestrator's.
        mm::VisionProcessor processor = vision_processor(provider, llm_client, detail_level, model);
        ExclusiveBorrow borrow(self.borrow);
        self.value->set_vision_processor(std::move(processor));
      },
      py::arg("provider"), py::arg("llm_client"), py::arg("detail_level") = py::none(), py::arg("model") = py::none());
  cls.def(
      "set_audio_processor",
      [](OrchestratorObject& self, py::handle provider, py::handle llm_client, py::handle model) {
        mm::AudioProcessor processor = audio_processor(provider, llm_client, model);
        ExclusiveBorrow borrow(self.borrow);
        self.value->set_audio_processor(std::move(processor));
      },
      py::arg("provider"), py::arg("llm_client"), py::arg("model") = py::none());
  cls.def(
      "set_synthesis_prompt",
      [](OrchestratorObject& self, py::handle template_text) {
        // The C++ parameter has another name because template is a keyword; Python callers still
        // write template=.
        std::string text = text_argument("template", template_text);
        ExclusiveBorrow borrow(self.borrow);
        self.value->set_synthesis_prompt(std::move(text));
      },
      py::arg("template"));
  cls.def(
      "process",
      [](OrchestratorObject& self, py::handle input) {
        auto& held = instance_argument<MultimodalInputObject>(input, multimodal_input_class, "input");
        // The run works on a snapshot, media bytes included. The inner block gives the input's
        // borrow back before the wait, so the input can be extended during a long run without
        // affecting it.
        mm::MultimodalInput copy;
        {
          SharedBorrow input_borrow(held.borrow);
          copy = held.value;
        }
        // Held until the method returns, wait included, so the exclusive borrow of the setters
        // cannot be granted while a run is using the processors. Several runs may share it.
        SharedBorrow borrow(self.borrow);
        auto outcome = python::block_on(self.runtime.get(), self.value->process(copy));
        if (!outcome) throw_python(PyExc_RuntimeError, outcome.error().message);
        if (!*outcome) {
          // Refused inputs (empty, a processor missing) read as bad values.
          const std::string text = outcome->error().message();
          // The choice of exception rests on the message text, case included, so rewording the
          // native errors changes what Python raises. A message containing "configured" becomes a
          // ValueError as it stands, while "timeout" becomes RuntimeError "processing failed:
          // timeout".
          if (text.find("empty") != std::string::npos || text.find("configured") != std::string::npos)
            throw_python(PyExc_ValueError, text);
          throw_python(PyExc_RuntimeError, "processing failed: " + text);
        }
        return to_py_str(**outcome);
      },
      py::arg("input"));
  // Reads under the shared borrow because the setters can change the answer between calls.
  cls.def_property_readonly("has_vision", [](OrchestratorObject& self) {
    SharedBorrow borrow(self.borrow);
    return self.value->has_vision();
  });
  cls.def_property_readonly("has_audio", [](OrchestratorObject& self) {
    SharedBorrow borrow(self.borrow);
    return self.value->has_audio();
  });
  cls.def("__repr__", [](OrchestratorObject& self) {
    SharedBorrow borrow(self.borrow);
    // Spells the flags the Python way. With only a vision processor set, the result is
    // "MultimodalOrchestrator(has_vision=True, has_audio=False)".
    return to_py_str(std::string("MultimodalOrchestrator(has_vision=") + (self.value->has_vision() ? "True" : "False") +
                     ", has_audio=" + (self.value->has_audio() ? "True" : "False") + ")");
  });
  cls.attr("__str__") = cls.attr("__repr__");
}

// The first line, closed by "--" and a blank line, is the layout CPython uses to split a signature
// from its documentation. Here and in the texts below it repeats the parameter names and defaults
// of the py::arg lists, so both must be edited together.
const std::string kImageInputDoc =
    "ImageInput(data, format, description=None)\n--\n\nAn image input for vision processing.\n\n"
    "Contains raw image bytes, format metadata, and an optional description.\n\n"
    "Raises:\n    ValueError: If the format text is not recognised.";
const std::string kAudioInputDoc =
    "AudioInput(data, format, language=None)\n--\n\nAn audio input for transcription processing.\n\n"
    "Contains raw audio bytes, format metadata, and an optional language hint.\n\n"
    "Raises:\n    ValueError: If the format text is not recognised.";
const std::string kMultimodalInputDoc =
    "MultimodalInput()\n--\n\nA collection of multimodal input items (text, images, audio).\n\n"
    ">>> mi = MultimodalInput()\n>>> mi.add_text(\"Describe these\")\n>>> mi.add_image(image)\n"
    ">>> mi.add_audio(audio)\n>>> mi.prompt = \"Summarize\"";
const std::string kVisionProcessorDoc =
    "VisionProcessor(provider, llm_client, detail_level=None, model=None)\n--\n\n"
    "Processes images via vision-capable LLM APIs.\n\n"
    "Supports OpenAI, Anthropic and Google vision models; images are base64-encoded for transmission.\n\n"
    "Raises:\n    ValueError: If the provider is not recognised.\n"
    "    RuntimeError: If the task runtime cannot be created.";
const std::string kAudioProcessorDoc =
    "AudioProcessor(provider, llm_client, model=None)\n--\n\nProcesses audio via speech-to-text APIs.\n\n"
    "Supports OpenAI Whisper and Google Cloud Speech-to-Text.\n\n"
    "Raises:\n    ValueError: If the provider is not recognised.\n"
    "    RuntimeError: If the task runtime cannot be created.";
const std::string kOrchestratorDoc =
    "MultimodalOrchestrator(llm_client, synthesis_model=None)\n--\n\n"
    "Coordinates multiple modality processors to handle mixed-media inputs.\n\n"
    "Routes text, images and audio to the appropriate processors, aggregates the results and\n"
    "synthesises a unified response.\n\n"
    "Raises:\n    RuntimeError: If the task runtime cannot be created.";

}  // namespace

// Ties together the four parts of each class: its record, its documentation, its define function
// and its name in the module. The name repeats the one in the class record and in the signature
// line, so a rename has to touch all three.
void register_multimodal(py::module_& module) {
  add_to_module(module, "ImageInput",
                area_class<ImageInputObject>(image_input_class, module, kImageInputDoc, define_image_input, true));
  add_to_module(module, "AudioInput",
                area_class<AudioInputObject>(audio_input_class, module, kAudioInputDoc, define_audio_input, true));
  add_to_module(module, "MultimodalInput", area_class<MultimodalInputObject>(multimodal_input_class, module,
                                                                             kMultimodalInputDoc, define_multimodal_input, true));
  add_to_module(module, "VisionProcessor", area_class<VisionProcessorObject>(vision_processor_class, module,
                                                                             kVisionProcessorDoc, define_vision_processor, true));
  add_to_module(module, "AudioProcessor", area_class<AudioProcessorObject>(audio_processor_class, module,
                                                                           kAudioProcessorDoc, define_audio_processor, true));
  add_to_module(module, "MultimodalOrchestrator",
                area_class<OrchestratorObject>(orchestrator_class, module, kOrchestratorDoc, define_orchestrator, true));
}

}  // namespace rudivir::python::governance_area
