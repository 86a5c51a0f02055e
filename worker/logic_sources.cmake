# The worker's pure logic (no <windows.h>): built into velmora_worker and,
# natively, into the worker's native tests (tests/worker/).
set(VELMORA_WORKER_LOGIC_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VELMORA_WORKER_LOGIC_SOURCES
  ${VELMORA_WORKER_LOGIC_DIR}/automation.h
  ${VELMORA_WORKER_LOGIC_DIR}/editable_input_snapshot.h
  ${VELMORA_WORKER_LOGIC_DIR}/framing.cpp
  ${VELMORA_WORKER_LOGIC_DIR}/framing.h
  ${VELMORA_WORKER_LOGIC_DIR}/input_evidence.cpp
  ${VELMORA_WORKER_LOGIC_DIR}/input_evidence.h
  ${VELMORA_WORKER_LOGIC_DIR}/input_reader.cpp
  ${VELMORA_WORKER_LOGIC_DIR}/input_reader.h
  ${VELMORA_WORKER_LOGIC_DIR}/outcome.h
  ${VELMORA_WORKER_LOGIC_DIR}/paste_chord.cpp
  ${VELMORA_WORKER_LOGIC_DIR}/paste_chord.h
  ${VELMORA_WORKER_LOGIC_DIR}/protocol.cpp
  ${VELMORA_WORKER_LOGIC_DIR}/protocol.h
  ${VELMORA_WORKER_LOGIC_DIR}/snapshot_block.cpp
  ${VELMORA_WORKER_LOGIC_DIR}/snapshot_block.h
  ${VELMORA_WORKER_LOGIC_DIR}/snapshot_rules.h
  ${VELMORA_WORKER_LOGIC_DIR}/text_convert.cpp
  ${VELMORA_WORKER_LOGIC_DIR}/text_convert.h
  ${VELMORA_WORKER_LOGIC_DIR}/transaction_driver.cpp
  ${VELMORA_WORKER_LOGIC_DIR}/transaction_driver.h
)
