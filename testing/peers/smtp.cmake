# The SMTP server for tests: fixture "smtp" (see smtp.sh and smtp.py).
crontab_peer(smtp ${CMAKE_CURRENT_SOURCE_DIR}/smtp.sh)
