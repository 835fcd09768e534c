// The console's client of the management API: every request goes to the
// "apiBase" setting followed by "/api/v1", with the bearer token of the
// "apiToken" setting when one is stored.
import axios from 'axios';

export const settings = {
  base: () => localStorage.getItem('apiBase') || '',
  token: () => localStorage.getItem('apiToken') || '',
};

// An HTTP error answer of the API; its text form is "Error: " and the
// server's message.
export class ApiError extends Error {
  constructor(status, code, message) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
  }

  toString() {
    return `Error: ${this.message}`;
  }
}

const client = axios.create();
client.interceptors.request.use((config) => {
  config.baseURL = `${settings.base()}/api/v1`;
  const token = settings.token();
  if (token) config.headers.Authorization = `Bearer ${token}`;
  return config;
});

// Calls a management method; resolves to its bare result. Failures without
// an answer (network, refused connection) pass through as they are.
export async function rpc(method, params = {}) {
  try {
    const response = await client.post('/rpc', { method, params });
    return response.data;
  } catch (error) {
    if (axios.isAxiosError(error) && error.response) {
      const body = error.response.data;
      const code = body && typeof body === 'object' && body.error ? body.error : 'unknown';
      const message = body && typeof body === 'object' && body.message
        ? body.message : error.response.statusText;
      throw new ApiError(error.response.status, code, message);
    }
    throw error;
  }
}

// The event stream's address, with the token as query when one is stored.
export function eventsUrl() {
  const token = settings.token();
  const url = `${settings.base()}/api/v1/events`;
  return token ? `${url}?token=${encodeURIComponent(token)}` : url;
}
