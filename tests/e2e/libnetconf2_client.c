/* A NETCONF client on Debian's libnetconf2 with no YANG modules of its own:
 * besides what libyang and libnetconf2 carry built in, the library gets the
 * server's modules by <get-schema>. Logs in over SSH with a key, then sends
 * each operation of the command line and prints each reply:
 *
 *   libnetconf2_client PORT PRIVATE_KEY PUBLIC_KEY SCHEMA_DIR OPERATION...
 *
 * OPERATION: copy:SOURCE:TARGET, delete:TARGET, validate:SOURCE, commit,
 * lock:TARGET, unlock:TARGET or get-config:SOURCE, with the datastores
 * running, startup and candidate. SCHEMA_DIR must be an
 * empty directory: the library looks for modules there first and stores the
 * ones it gets there.
 *
 * Output: "capability: ..." for each capability of the server, then for each
 * operation "reply OPERATION" followed by the reply's XML and "end", or
 * "refused OPERATION" when the library would not send it. Exit 0 when every
 * operation got a reply or was refused, 1 when a reply did not come, 2 when
 * connecting failed.
 */
#include <nc_client.h>

#include <libyang/libyang.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int accept_host_key(const char *hostname, ssh_session session, void *priv)
{
    (void)hostname;
    (void)session;
    (void)priv;
    return 0; /* a throwaway server of the test */
}

static NC_DATASTORE datastore(const char *name)
{
    if (strcmp(name, "candidate") == 0) {
        return NC_DATASTORE_CANDIDATE;
    }
    if (strcmp(name, "running") == 0) {
        return NC_DATASTORE_RUNNING;
    }
    if (strcmp(name, "startup") == 0) {
        return NC_DATASTORE_STARTUP;
    }
    return NC_DATASTORE_ERROR;
}

static struct nc_rpc *build(const char *operation)
{
    char source[32];
    char target[32];
    if (sscanf(operation, "copy:%31[a-z]:%31[a-z]", source, target) == 2) {
        return nc_rpc_copy(datastore(target), NULL, datastore(source), NULL, NC_WD_UNKNOWN,
                           NC_PARAMTYPE_CONST);
    }
    if (sscanf(operation, "delete:%31[a-z]", target) == 1) {
        return nc_rpc_delete(datastore(target), NULL, NC_PARAMTYPE_CONST);
    }
    if (sscanf(operation, "validate:%31[a-z]", source) == 1) {
        return nc_rpc_validate(datastore(source), NULL, NC_PARAMTYPE_CONST);
    }
    if (sscanf(operation, "lock:%31[a-z]", target) == 1) {
        return nc_rpc_lock(datastore(target));
    }
    if (sscanf(operation, "unlock:%31[a-z]", target) == 1) {
        return nc_rpc_unlock(datastore(target));
    }
    if (sscanf(operation, "get-config:%31[a-z]", source) == 1) {
        return nc_rpc_getconfig(datastore(source), NULL, NC_WD_UNKNOWN, NC_PARAMTYPE_CONST);
    }
    if (strcmp(operation, "commit") == 0) {
        return nc_rpc_commit(0, 0, NULL, NULL, NC_PARAMTYPE_CONST);
    }
    return NULL;
}

static int run(struct nc_session *session, const char *operation)
{
    struct nc_rpc *rpc = build(operation);
    struct lyd_node *envp = NULL;
    struct lyd_node *op = NULL;
    uint64_t id = 0;
    char *text = NULL;
    NC_MSG_TYPE sent;
    NC_MSG_TYPE got;

    if (rpc == NULL) {
        fprintf(stderr, "cannot build %s\n", operation);
        return 1;
    }
    sent = nc_send_rpc(session, rpc, 10000, &id);
    if (sent != NC_MSG_RPC) {
        /* The library builds the request against the server's modules and
         * refuses what they (with their features) do not hold. */
        printf("refused %s\n", operation);
        nc_rpc_free(rpc);
        return 0;
    }
    do {
        got = nc_recv_reply(session, rpc, id, 20000, &envp, &op);
    } while (got == NC_MSG_NOTIF);
    nc_rpc_free(rpc);
    if (got != NC_MSG_REPLY) {
        fprintf(stderr, "no reply to %s (%d)\n", operation, (int)got);
        return 1;
    }
    printf("reply %s\n", operation);
    if (envp != NULL && lyd_print_mem(&text, envp, LYD_XML, LYD_PRINT_WITHSIBLINGS) == LY_SUCCESS) {
        fputs(text, stdout);
        free(text);
    }
    /* The data of a <get-config> reply is the operation's output. */
    if (op != NULL && lyd_print_mem(&text, op, LYD_XML, LYD_PRINT_WITHSIBLINGS) == LY_SUCCESS) {
        fputs(text, stdout);
        free(text);
    }
    printf("\nend\n");
    lyd_free_all(envp);
    lyd_free_all(op);
    return 0;
}

int main(int argc, char **argv)
{
    struct nc_session *session;
    const char *const *capabilities;
    int status = 0;
    int i;

    if (argc < 5) {
        fprintf(stderr, "usage: %s PORT PRIVATE_KEY PUBLIC_KEY SCHEMA_DIR OPERATION...\n",
                argv[0]);
        return 2;
    }
    nc_client_init();
    nc_verbosity(NC_VERB_VERBOSE);
    nc_client_set_schema_searchpath(argv[4]);
    nc_client_ssh_set_username("root");
    nc_client_ssh_add_keypair(argv[3], argv[2]);
    nc_client_ssh_set_auth_pref(NC_SSH_AUTH_PASSWORD, -1);
    nc_client_ssh_set_auth_pref(NC_SSH_AUTH_INTERACTIVE, -1);
    nc_client_ssh_set_auth_hostkey_check_clb(accept_host_key, NULL);

    session = nc_connect_ssh("127.0.0.1", (uint16_t)atoi(argv[1]), NULL);
    if (session == NULL) {
        fprintf(stderr, "connecting failed\n");
        nc_client_destroy();
        return 2;
    }
    capabilities = nc_session_get_cpblts(session);
    for (i = 0; capabilities != NULL && capabilities[i] != NULL; ++i) {
        printf("capability: %s\n", capabilities[i]);
    }
    fflush(stdout);
    for (i = 5; i < argc; ++i) {
        if (run(session, argv[i]) != 0) {
            status = 1;
        }
        fflush(stdout);
    }
    nc_session_free(session, NULL); /* sends <close-session> */
    nc_client_destroy();
    return status;
}
