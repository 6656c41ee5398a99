# Project-wide warning and sanitizer flags. Outside headers come in as SYSTEM
# include directories, so these apply to our own code only.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(RUDIVIR_WERROR)
  add_compile_options(-Werror)
endif()
# Keep object files free of absolute paths so ccache hits across checkouts.
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
if(RUDIVIR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(RUDIVIR_TSAN)
  if(RUDIVIR_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
