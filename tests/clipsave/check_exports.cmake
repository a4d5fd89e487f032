# Checks the dynamic symbols of libClipSave.so: the exported classes and the logging
# hook are there, and nothing else is (no mp4v2 call, no inner helper, no template
# code of the standard library).
#   cmake -DLIB=<path of libClipSave.so> -P check_exports.cmake
execute_process(COMMAND nm -D --defined-only -C "${LIB}" OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
set(classes "ClipSaver|FLVIO|FlvTag|IAvWriter|IWriteStream|IReadStream|IReader|Mp4Reader|Mp4Writer|Mutex|nocopyable")
set(allowed "^(ClipSaveSetLogHook|((typeinfo for |typeinfo name for |vtable for )(${classes}))|((${classes})::.*))$")
string(REPLACE "\n" ";" lines "${out}")
set(bad "")
set(all "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.*)$")
    set(name "${CMAKE_MATCH_1}")
    string(APPEND all "${name}\n")
    if(NOT name MATCHES "${allowed}")
      string(APPEND bad "  ${name}\n")
    endif()
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "symbols outside the library boundary are exported:\n${bad}")
endif()
foreach(required "ClipSaveSetLogHook" "ClipSaver::WriteVideo(" "ClipSaver::SeekTag(" "ClipSaver::AddKeyFrame("
                 "FlvTag::GetPayLoad(" "FLVIO::Open(" "Mp4Reader::ReadFrame(" "Mp4Writer::WriteAudio("
                 "IAvWriter::SetVideo(" "IAvWriter::~IAvWriter(" "vtable for ClipSaver" "vtable for Mp4Writer")
  string(FIND "${all}" "${required}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${required} is not exported")
  endif()
endforeach()
