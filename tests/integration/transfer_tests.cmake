# File transfers between two real morrowfeld-node processes on loopback, driven by
# transfer_tests.py over the nodes' standard streams.
set(mf_transfer_tests
  auto_mode_moves_exact_bytes
  prompt_mode_accept_decline
  offers_above_two_gibibytes
  many_files_and_a_folder_in_one_send_file
  resume_after_receiver_restart
  resume_after_sender_restart
  changed_file_restarts_from_zero
  corrupted_part_fails_the_check
  cancel_on_either_side
  save_folder_on_another_file_system
  save_folder_without_room_refuses_at_the_offer
  save_folder_filling_during_transfers_ends_cleanly
  saved_file_is_not_saved_again_after_restart
  descriptor_limit_raised_to_the_hard_limit
  data_folder_is_private_under_a_loose_umask)

# Moves 3 GiB through both nodes: in the normal build only, where it takes
# seconds rather than minutes.
if(NOT MF_SANITIZE AND NOT MF_TSAN)
  list(APPEND mf_transfer_tests file_above_two_gibibytes_arrives_byte_exact)
endif()

foreach(t ${mf_transfer_tests})
  add_test(NAME transfer_${t}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/transfer_tests.py $<TARGET_FILE:morrowfeld-node> ${t})
  set_tests_properties(transfer_${t} PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77 LABELS integration)
endforeach()
