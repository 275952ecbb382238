# DAQ_SANITIZE: sanitizers for the whole build, as -fsanitize takes them ("address,undefined",
# "thread"). Empty (the default) builds without. Every report is an error that ends the program,
# so a test that provokes one fails.
set(DAQ_SANITIZE "" CACHE STRING "Sanitizers to build with (-fsanitize=...), empty for none")
if(DAQ_SANITIZE)
  add_compile_options(-fsanitize=${DAQ_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${DAQ_SANITIZE})
endif()
