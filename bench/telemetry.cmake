# Usage events and feedback checks (bench_telemetry): one batch of twenty
# parameters, the sender's steps under the store lock when nothing is saved,
# and the feedback checks of three images just under 5 MiB.
add_executable(bench_telemetry ${CMAKE_CURRENT_LIST_DIR}/bench_telemetry.cpp)
target_link_libraries(bench_telemetry PRIVATE velmora_telemetry velmora_feedback velmora_store velmora_records)
target_compile_options(bench_telemetry PRIVATE -Wall -Wextra)
