# Fills the resource folder's web/ from the built web client when there is
# one, and writes VERSION.
if(EXISTS ${SRC})
  file(COPY ${SRC}/ DESTINATION ${DST})
endif()
file(WRITE ${VERSION_FILE} "${VERSION_TEXT}\n")
