// Sending and receiving whole DNS messages on a datagram socket.
#include "dt_dns_message.h"

extern "C" {

aud_error_t dt_nssupport_send_message(aud_socket_t socket, const aud_sockaddr *address,
                                      dt_dns_message *message) {
  if (message == nullptr || address == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // This has to come first, as it writes the header into the buffer that is sent.
  const uint8_t *packet = message_packet(message);
  size_t len = message_packet_len(message);
  return aud_socket_sendto(socket, packet, &len, address);
}

// from may be null when the sender does not matter. The reset drops everything held in the message
// except its scratch area.
aud_error_t dt_nssupport_recv_message(aud_socket_t socket, dt_dns_message *message, aud_sockaddr *from) {
  if (message == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  dt_nssupport_init_message(message);
  size_t len = sizeof message->buffer;
  aud_error_t result = from != nullptr ? aud_socket_recvfrom(socket, message->buffer, &len, from)
                                       : aud_socket_recv(socket, message->buffer, &len);
  if (result != AUD_SUCCESS) {
    return result;
  }
  message->packet = message->buffer;
  // Holds the received length, which bounds the parser; older bytes may lie beyond it in the
  // buffer.
  message->packet_len = len;
  return AUD_SUCCESS;
}

}  // extern "C"
